// Start-up as the desktop application and MCP hosts see it: the real program, its exit
// status, its standard error and the database file it leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velarion {
namespace {

using testing::ChildProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// What one run of the engine left behind, with both streams kept whole so that a test can search
// them in any order.
struct Outcome {
  // Stays -1 when no status came in time. A real status is never negative: an exit code is 0 to
  // 255, and death by a signal is reported as 128 plus its number.
  int status = -1;
  std::string err;
  std::string out;
};

// Runs the engine until it exits. The text is taken after Wait(), which joins the reader threads
// once the child has gone; taken earlier, it could lack the last lines. On a time-out the text is
// what has arrived so far, and the child is killed when `child` goes out of scope.
Outcome RunEngine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  ChildProcess child(VELARION_GO_BINARY, args, env);
  auto status = child.Wait();
  Outcome o;
  o.status = status.value_or(-1);
  o.err = child.Stderr();
  o.out = child.Stdout();
  return o;
}

// The line of standard error that contains `needle`, or empty text.
std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  // Searches backwards from the match for the line's start. In "a\nbc\nd" with needle "c" the
  // match is at 3, the newline before it at 1 and the one after it at 4, so the result is
  // substr(2, 2), "bc". With no newline before the match, the line starts at 0.
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Returns the first column of each row as text. A database that cannot be opened or a bad
// statement adds a test failure and gives an empty list. The read-only open does not create a
// missing file, so a wrong path shows up as a failure and not as a new, empty database.
std::vector<std::string> Column(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << sqlite3_errmsg(db);
    // SQLite normally hands back a handle even when opening fails; it carries the error message
    // and still has to be closed.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  // The statement must go before the connection, since sqlite3_close refuses to close while one is
  // outstanding. After a failed prepare `st` is null, and finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Each flag with its type, then its help text, in the alphabetical order that ExpectUsage demands.
// A new or reworded flag in the engine needs the same change here.
const char* const kFlagHelp[][2] = {
    {"-daw string", "DAW: ableton|flstudio|reaper|strudel (ableton if empty)"},
    {"-daw-host string", "DAW adapter host (default \"127.0.0.1\")"},
    {"-daw-port int", "DAW adapter port (0 = default per DAW)"},
    {"-db string", "SQLite database path (default \"~/.velarion/state.db\")"},
    {"-host string", "WebSocket listen host (default \"127.0.0.1\")"},
    {"-lessons string", "Lessons directory (embedded if empty)"},
    {"-mcp", "Start as MCP server on stdio (for Claude Desktop)"},
    {"-port int", "WebSocket listen port (default 9876)"},
};

// Checks that the usage text lists each entry of kFlagHelp, word for word and in table order.
// Other text between the entries is accepted.
void ExpectUsage(const std::string& text) {
  EXPECT_NE(text.find("Usage of "), std::string::npos) << text;
  size_t last = 0;
  for (const auto& [flag, help] : kFlagHelp) {
    // Builds the layout of Go's flag package: two spaces and the flag, then a line with four
    // spaces, a tab and the help. The two leading spaces keep "-port int" from matching inside
    // "-daw-port int".
    std::string entry = std::string("  ") + flag + "\n    \t" + help + "\n";
    size_t at = text.find(entry);
    // ASSERT leaves only this helper, so the calling test goes on with its next case.
    ASSERT_NE(at, std::string::npos) << "missing " << flag << " in\n" << text;
    EXPECT_GT(at, last) << flag << " out of order";
    last = at;
  }
}

TEST(Startup, HelpPrintsEveryFlagAndExitsZero) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Outcome o = RunEngine({arg});
    EXPECT_EQ(o.status, 0) << arg;
    // Both streams are joined, so the test does not care which of them carries the help.
    ExpectUsage(o.err + o.out);
  }
}

TEST(Startup, MalformedCommandLineExitsTwoWithUsage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"-mcp=maybe"}, R"(invalid boolean value "maybe" for -mcp: parse error)"},
  };
  for (const auto& c : cases) {
    // A home folder of its own for each case keeps the default database path, which lies under
    // HOME, away from the real one.
    TempDir home;
    Outcome o = RunEngine(c.args, {{"HOME", home.path()}});
    EXPECT_EQ(o.status, 2) << c.error;
    // The added newline demands that the message ends its line, so extra words after it would fail
    // the test.
    EXPECT_NE(o.err.find(c.error + "\n"), std::string::npos) << o.err;
    ExpectUsage(o.err);
    // Log lines carry "level=", so its absence shows that the engine stopped before logging
    // anything.
    EXPECT_EQ(o.err.find("level="), std::string::npos) << "nothing starts on a bad command line";
  }
}

// An unknown DAW name gives a start that ends by itself: the store is opened and migrated, then
// the adapter fails and the engine exits with 1. Other tests here use "xyz" for the same reason,
// to look at the store without having to stop a running server.
TEST(Startup, UnknownDawOpensStoreThenFails) {
  TempDir home;
  std::string db = home.path() + "/.velarion/state.db";
  Outcome o = RunEngine({"-daw", "xyz"}, {{"HOME", home.path()}});
  EXPECT_EQ(o.status, 1);

  std::string starting = LineWith(o.err, "Velarion Go server starting");
  EXPECT_NE(starting.find("level=INFO"), std::string::npos) << o.err;
  EXPECT_NE(starting.find("version=2.0.0-alpha"), std::string::npos) << starting;
  EXPECT_NE(starting.find("mode=websocket"), std::string::npos) << starting;
  EXPECT_NE(starting.find("daw=xyz"), std::string::npos) << starting;

  std::string opened = LineWith(o.err, "State store opened");
  EXPECT_NE(opened.find("level=INFO"), std::string::npos) << o.err;
  EXPECT_NE(opened.find("path=" + db), std::string::npos) << opened;

  std::string failed = LineWith(o.err, "Failed to create DAW adapter");
  EXPECT_NE(failed.find(R"(level=ERROR msg="Failed to create DAW adapter" daw=xyz)"), std::string::npos) << o.err;
  EXPECT_NE(failed.find(R"(unknown DAW: "xyz" (supported: ableton, flstudio, reaper, strudel))"), std::string::npos)
      << failed;
  // The two comparisons fix the order of the steps: start message, then store, then adapter.
  EXPECT_LT(o.err.find("Velarion Go server starting"), o.err.find("State store opened"));
  EXPECT_LT(o.err.find("State store opened"), o.err.find("Failed to create DAW adapter"));

  // WAL mode is recorded in the database file itself, so this separate connection sees what the
  // engine set.
  EXPECT_EQ(Column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"kv", "session_messages", "sessions", "snapshots", "step_recaps", "tool_calls",
                                      "user_progress"}));
  auto columns = Column(db, "SELECT name FROM pragma_table_info('tool_calls') ORDER BY cid");
  // Must stop the test here, because back() on an empty list is undefined.
  ASSERT_FALSE(columns.empty());
  EXPECT_EQ(columns.back(), "session_id");

  // A second start on the same file opens it again (the migrations fail quietly).
  Outcome again = RunEngine({"-daw", "xyz"}, {{"HOME", home.path()}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("State store opened"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Failed to open state store"), std::string::npos) << again.err;
  // The count is the same after two starts: a migration that managed to add its column again would
  // make it 11.
  EXPECT_EQ(Column(db, "SELECT count(*) FROM pragma_table_info('tool_calls')"), std::vector<std::string>{"10"});
}

// The data folder holds the user's conversations: the engine alone makes it private, and
// makes private again a folder and database an earlier version left readable by others.
TEST(Startup, TheDataFolderAndDatabaseArePrivate) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left open by an earlier version" : "a fresh home");
    TempDir home;
    std::string dir = home.path() + "/.velarion";
    if (earlier) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      // mkdir's mode is cut down by the umask: with 077, 0755 becomes 0700 and the folder would be
      // private before the engine ran. chmod ignores the umask, and fchmod does the same for the
      // file below.
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      // An empty file is enough, as SQLite treats one as a new database.
      int fd = ::open((dir + "/state.db").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::fchmod(fd, 0644);
      ::close(fd);
    }
    Outcome o = RunEngine({"-daw", "xyz"}, {{"HOME", home.path()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("State store opened"), std::string::npos) << o.err;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so any of those being
    // set would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* file : {"/state.db", "/state.db-wal", "/state.db-shm"}) {
      if (::stat((dir + file).c_str(), &st) != 0) continue;  // the journal files may be gone
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
  }
}

// The name is lower-cased before it is logged or looked up. In the expected texts the log value is
// wrapped in quotes when it holds a quote or a newline, and a newline is written as backslash and
// n. That keeps the message on one line, which LineWith relies on.
TEST(Startup, DawNameIsLowerCasedAndQuotedWithEscapes) {
  const struct {
    std::string flag;
    std::string logged;
    std::string error;
  } cases[] = {
      {"XYZ", "daw=xyz", R"(unknown DAW: "xyz" (supported)"},
      {"Ab\"c", R"(daw="ab"c")", R"(unknown DAW: "ab\"c" (supported)"},
      {"two\nlines", R"(daw="two\nlines")", R"(unknown DAW: "two\nlines" (supported)"},
  };
  for (const auto& c : cases) {
    TempDir home;
    Outcome o = RunEngine({"-daw", c.flag}, {{"HOME", home.path()}});
    EXPECT_EQ(o.status, 1) << c.flag;
    std::string failed = LineWith(o.err, "Failed to create DAW adapter");
    EXPECT_NE(failed.find(c.logged), std::string::npos) << o.err;
    EXPECT_NE(failed.find(c.error), std::string::npos) << o.err;
  }
}

TEST(Startup, DbFlagIsUsedAsGiven) {
  TempDir dir;
  // The "custom" folder does not exist yet, so the engine has to create the parent folders of the
  // path it is given.
  std::string db = dir.path() + "/custom/place.db";
  Outcome o = RunEngine({"-daw=xyz", "-db", db}, {{"HOME", dir.path() + "/elsewhere"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(LineWith(o.err, "State store opened").find("path=" + db), std::string::npos) << o.err;
  EXPECT_EQ(Column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// An MCP host passes "-db ~/x" as written, with no shell to expand it: "~" and "~/" are the
// home folder, and "~name/..." is left as typed, as a path in the working folder, as it is
// for every other path the engine reads: another user's home is never guessed at.
TEST(Startup, DbFlagReadsTheHomeFolderAsAShellDoesAndLeavesTildeNameAsTyped) {
  // Exactly one of `in_home` and `in_cwd` is filled in each case; the empty one tells the loop
  // below which base folder to use.
  const struct {
    std::string flag;
    std::string in_home;  // where the database is made, under the home folder ...
    std::string in_cwd;   // ... or under the working folder
  } cases[] = {
      {"~/data/state.db", "/data/state.db", ""},
      {"~someone/state.db", "", "/~someone/state.db"},
  };
  for (const auto& c : cases) {
    TempDir home, cwd;
    // ChildProcess has no setting for the working folder, so a shell changes it first. After the
    // script, "sh" becomes $0 and the next three arguments $1 to $3; the quoted "$3" reaches the
    // engine with its tilde untouched. exec replaces the shell, so the status collected is the
    // engine's own.
    ChildProcess child(
        "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -daw=xyz -db \"$3\"", "sh", cwd.path(), VELARION_GO_BINARY, c.flag},
        {{"HOME", home.path()}});
    EXPECT_EQ(child.Wait(), 1) << c.flag;
    std::string made = c.in_home.empty() ? cwd.path() + c.in_cwd : home.path() + c.in_home;
    // A path under the home folder is logged expanded, while "~someone/state.db" is logged as
    // typed, although the file itself lies under the working folder.
    std::string logged = c.in_home.empty() ? c.flag : made;
    EXPECT_NE(LineWith(child.Stderr(), "State store opened").find("path=" + logged), std::string::npos)
        << c.flag << ": " << child.Stderr();
    EXPECT_EQ(Column(made, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << c.flag;
    EXPECT_FALSE(fs::exists(home.path() + "/someone")) << c.flag;
  }
}

TEST(Startup, UnopenableStoreExitsOne) {
  TempDir home;
  // Folders cannot be made under /proc, even by root, so the open fails whichever user runs the
  // tests.
  const std::string bad = "/proc/nonexistent/x/state.db";
  Outcome o = RunEngine({"-daw", "xyz", "-db", bad}, {{"HOME", home.path()}});
  EXPECT_EQ(o.status, 1);
  std::string failed = LineWith(o.err, "Failed to open state store");
  EXPECT_NE(failed.find("level=ERROR"), std::string::npos) << o.err;
  EXPECT_NE(failed.find("path=" + bad), std::string::npos) << failed;
  EXPECT_NE(failed.find("error="), std::string::npos) << failed;
  EXPECT_EQ(o.err.find("State store opened"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Failed to create DAW adapter"), std::string::npos) << "start-up stops at the store";
}

}  // namespace
}  // namespace velarion
