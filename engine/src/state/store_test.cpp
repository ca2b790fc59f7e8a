/*
 * Exercises the SQLite-backed store from two sides at once. The fixture opens a store on a
 * database in a temporary folder and then a second raw SQLite connection to the same file, so a
 * test can write through one and check through the other. The raw side plants rows with chosen
 * timestamps, old table layouts and triggers, and reads back what was stored. Tool calls are
 * written by a background thread, so a test must flush, close, or use one of the store's log
 * readers before it looks for them through the raw connection. The later tests cover threads, the
 * queue's order and behaviour after closing.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"

namespace velarion::state {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // and not a literal. The resulting name is unique, which keeps tests that run at the same time
  // out of each other's database.
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "velarion-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  // The error_code overload is used because the throwing one could throw out of a destructor and
  // end the process. A failed cleanup is ignored.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A second, independent connection to the same file: it writes rows the store's API cannot
// (chosen timestamps, old layouts) and reads what the store really wrote.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // sqlite3_close refuses to close a connection that still has a live statement, which is why Rows
  // finalizes its statement before it returns.
  ~RawDb() { sqlite3_close(db_); }

  // sqlite3_exec runs a string of several statements separated by semicolons, which the migration
  // and session-list tests rely on. The error text belongs to SQLite, so it is copied before it is
  // freed, and the copy goes into the exception.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string text = msg ? msg : "";
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }

  // Every row as its columns' text, NULL as "<NULL>".
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite converts numbers to text here, so a stored 1.0 is compared as "1.0" and 12.25 as
        // "12.25". A null pointer means SQL NULL, which the marker keeps apart from empty text.
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // The first column of every row.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : Rows(sql)) out.push_back(row.at(0));
    return out;
  }

  // Uses at() so that a query without rows throws and fails the test instead of reading past the
  // end.
  std::string One(const std::string& sql) { return Rows(sql).at(0).at(0); }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own folder, an open store and a raw connection to the same file. The helpers
// build sessions for the store to save, or plant and count rows behind its back.
class StoreTest : public ::testing::Test {
 protected:
  // The store opens first because it creates the schema that the raw connection then works on. A
  // failed assertion here keeps the test body from running, so tests may use store_ and raw_
  // unchecked.
  void SetUp() override {
    path_ = dir_.path() + "/state.db";
    auto store = Store::NewStore(path_);
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(*store);
    raw_ = std::make_unique<RawDb>(path_);
  }

  // Messages numbered from..to, each "m<seq>", alternating user and assistant.
  static std::vector<SessionMessage> Messages(int64_t from, int64_t to) {
    std::vector<SessionMessage> out;
    for (int64_t seq = from; seq <= to; ++seq) {
      SessionMessage m;
      m.seq = seq;
      // Odd numbers are user messages and even ones assistant messages, so Messages(1, 3) gives
      // user m1, assistant m2, user m3.
      m.role = seq % 2 == 0 ? "assistant" : "user";
      m.content = "m" + std::to_string(seq);
      m.timestamp = "2026-01-01T00:00:00Z";
      out.push_back(m);
    }
    return out;
  }

  // Leaves message_count, preview and both times at their defaults. Tests that care about those
  // fields set them on the returned session, the others see what the store fills in.
  static SavedSession MakeSession(const std::string& id, std::vector<SessionMessage> messages) {
    SavedSession s;
    s.id = id;
    s.name = "Session " + id;
    s.daw_name = "Ableton Live";
    s.daw_version = "12";
    s.track_count = 3;
    s.daw_snapshot = R"({"tracks":3})";
    s.messages = std::move(messages);
    return s;
  }

  // A session that is not there is recorded as a test failure and comes back empty, so the
  // caller's own checks go on and fail too rather than dereferencing nothing.
  SavedSession Load(const std::string& id) {
    auto loaded = store_->LoadSession(id);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_TRUE(loaded->has_value()) << id;
    return loaded.ok() && loaded->has_value() ? **loaded : SavedSession{};
  }

  int64_t Count(const std::string& sql) { return std::stoll(raw_->One(sql)); }

  // Writes straight into the table, past the store's queue, so the timestamp can be chosen and no
  // flush is needed before reading. The texts are spliced into the SQL as they are and must not
  // contain a single quote. Arguments, duration, mode and session are left to the table.
  void InsertToolRow(const std::string& name, const std::string& status, double ts, const std::string& lesson,
                     int step) {
    raw_->Exec("INSERT INTO tool_calls (tool_name, result_status, timestamp, lesson_id, step_number) VALUES ('" + name +
               "', '" + status + "', " + FormatDouble(ts) + ", '" + lesson + "', " + std::to_string(step) + ")");
  }

  // Declared first and so destroyed last: both connections are closed before the folder that holds
  // their files is removed.
  TempFolder dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

// Accepts whole seconds only, followed by Z or a signed hour and minute offset. A fraction of a
// second would not match.
const std::regex kRfc3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)");

// ---------------------------------------------------------------- opening and schema

TEST_F(StoreTest, SchemaTablesColumnsIndexesAndWal) {
  // Names that begin with sqlite_ are left out because SQLite adds such tables itself, for example
  // sqlite_sequence for an AUTOINCREMENT key. Sorting by name makes the comparison independent of
  // creation order.
  EXPECT_EQ(
      raw_->Column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      (std::vector<std::string>{"kv", "session_messages", "sessions", "snapshots", "step_recaps", "tool_calls",
                                "user_progress"}));
  // Ordering by cid compares the columns in table order. Here execution_mode and session_id come
  // last, the same places they take in a migrated older table.
  EXPECT_EQ(raw_->Column("SELECT name FROM pragma_table_info('tool_calls') ORDER BY cid"),
            (std::vector<std::string>{"id", "tool_name", "args_json", "result_status", "duration_ms", "timestamp",
                                      "lesson_id", "step_number", "execution_mode", "session_id"}));
  EXPECT_EQ(raw_->Column("SELECT name FROM pragma_table_info('sessions') ORDER BY cid"),
            (std::vector<std::string>{"id", "name", "daw_name", "daw_version", "track_count", "message_count",
                                      "preview", "daw_snapshot", "created_at", "updated_at"}));
  EXPECT_EQ(raw_->Column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_session_messages_session", "idx_snapshots_name", "idx_step_recaps_lesson",
                                      "idx_tool_calls_lesson", "idx_tool_calls_name", "idx_tool_calls_ts"}));
  // Write-ahead mode is recorded in the database file, so this separate connection reports what
  // the store set.
  EXPECT_EQ(raw_->One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(store_->Path(), path_);
}

// Opening a file that is already up to date must succeed again and again, although its two added
// columns exist by then. The stored key has to survive each time, and the column count has to stay
// at ten.
TEST_F(StoreTest, ReopenKeepsRowsAndMigrationsFailQuietly) {
  ASSERT_TRUE(store_->Set("k", "v").ok());
  ASSERT_TRUE(store_->Close().ok());
  // Destroys a store that was already closed explicitly, so this also runs the destructor after
  // Close.
  store_.reset();
  // The store opened in each pass is destroyed at the end of that pass, so the second pass is a
  // true reopening and not a second connection beside the first.
  for (int i = 0; i < 2; ++i) {
    auto again = Store::NewStore(path_);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*(*again)->Get("k"), "v");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_table_info('tool_calls')"), 10);
}

// Starts from a tool-call table with eight columns and one row. Opening the store must add
// execution_mode and session_id at the end, indexes 8 and 9, and keep the old row readable.
TEST(StoreOpen, OldToolCallLayoutIsMigrated) {
  TempFolder dir;
  std::string path = dir.path() + "/state.db";
  {
    // The block closes this connection before the store opens the file, so the store meets the old
    // layout with no other connection on it.
    RawDb old(path);
    old.Exec(
        "CREATE TABLE tool_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, tool_name TEXT NOT NULL, args_json TEXT, "
        "result_status TEXT, duration_ms REAL, timestamp REAL NOT NULL, lesson_id TEXT, step_number INTEGER);"
        "INSERT INTO tool_calls (tool_name, args_json, result_status, timestamp) VALUES ('old_tool', NULL, NULL, "
        "1.0);");
  }
  auto store = Store::NewStore(path);
  ASSERT_TRUE(store.ok()) << store.error().text();
  RawDb raw(path);
  auto columns = raw.Column("SELECT name FROM pragma_table_info('tool_calls') ORDER BY cid");
  ASSERT_EQ(columns.size(), 10u);
  EXPECT_EQ(columns[8], "execution_mode");
  EXPECT_EQ(columns[9], "session_id");

  // A NULL mode, however it got there, reads as "ai" too.
  raw.Exec("INSERT INTO tool_calls (tool_name, timestamp, execution_mode) VALUES ('null_mode', 0.5, NULL)");

  // The old row has timestamp 1.0 and the NULL-mode row 0.5. Newest first therefore puts old_tool
  // at index 0, although the other row was inserted later.
  std::vector<ToolCall> rows;
  ASSERT_TRUE((*store)->GetToolCalls(10, std::nullopt, rows).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].tool_name, "null_mode");
  EXPECT_EQ(rows[1].execution_mode, "ai");
  EXPECT_EQ(rows[0].tool_name, "old_tool");
  EXPECT_EQ(rows[0].execution_mode, "ai");
  // NULL columns read back in two ways: arguments, status and duration become empty text or zero,
  // while the lesson and step stay absent optionals.
  EXPECT_EQ(rows[0].args_json, "");
  EXPECT_EQ(rows[0].result, "");
  EXPECT_EQ(rows[0].duration_ms, 0);
  EXPECT_FALSE(rows[0].lesson_id.has_value());
  EXPECT_FALSE(rows[0].step_number.has_value());
}

TEST(StoreOpen, TildeMeansHomeAndFoldersAreCreated) {
  TempFolder home;
  // The home value ends in a slash on purpose. The expected path has a single slash between home
  // and the rest, so the expansion must not double it.
  setenv("HOME", (home.path() + "/").c_str(), 1);
  auto store = Store::NewStore("~/.velarion/nested/state.db");
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ((*store)->Path(), home.path() + "/.velarion/nested/state.db");
  EXPECT_TRUE(fs::exists(home.path() + "/.velarion/nested/state.db"));
}

// The store creates the folders it needs, private to the user, but a folder that already
// exists belongs to the user: its permissions must stay as they are (a private home folder must not become
// world-readable because the database sits in it).
TEST(StoreOpen, ExistingFolderKeepsItsPermissions) {
  TempFolder dir;
  // Sets the starting mode explicitly so that the comparison after opening does not depend on how
  // the folder was made.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  auto store = Store::NewStore(dir.path() + "/state.db");
  ASSERT_TRUE(store.ok()) << store.error().text();
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries and keeps the permission, set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Under umask 022 a folder made with the usual 0777 would end up as 0755, so finding 0700 shows
  // that the store asks for private folders itself. The umask belongs to the whole process and is
  // put back before the first assertion, which could otherwise return with it still changed.
  mode_t old_mask = umask(022);
  auto nested = Store::NewStore(dir.path() + "/a/b/state.db");
  umask(old_mask);
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  // Both levels are checked, because a private last folder says nothing about the parent that had
  // to be created on the way.
  for (const char* sub : {"/a", "/a/b"}) {
    ASSERT_EQ(stat((dir.path() + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
}

TEST(StoreOpen, FailuresCarryTheirStep) {
  TempFolder dir;
  // The /proc file system does not let a process create folders in it, so this fails while the
  // folders are being made and before a database is touched.
  auto no_folder = Store::NewStore("/proc/nonexistent/x/state.db");
  ASSERT_FALSE(no_folder.ok());
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // test. The system's own message follows the prefix and is left unchecked because it may vary.
  EXPECT_EQ(no_folder.error().text().rfind("create db directory: ", 0), 0u) << no_folder.error().text();

  // The path names a folder, not a file: the database cannot be opened.
  auto not_a_file = Store::NewStore(dir.path());
  ASSERT_FALSE(not_a_file.ok());
  // The error is expected under the journal step: that is the step whose prefix callers see when
  // the path is a folder.
  EXPECT_EQ(not_a_file.error().text().rfind("set WAL mode: ", 0), 0u) << not_a_file.error().text();
}

// ---------------------------------------------------------------- key-value table

TEST_F(StoreTest, KeyValueGetSetDelete) {
  // Get reports a missing key as empty text, so it cannot tell one from a key that holds empty
  // text. GetKV can, because its optional is empty only when there is no row.
  auto missing = store_->Get("never");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  auto missing_kv = store_->GetKV("never");
  ASSERT_TRUE(missing_kv.ok());
  EXPECT_FALSE(missing_kv->has_value());

  ASSERT_TRUE(store_->Set("raw", "abc").ok());
  EXPECT_EQ(*store_->Get("raw"), "abc");
  ASSERT_TRUE(store_->SetKV("json", Json("abc")).ok());
  // SetKV stores the JSON encoding, so a string gains its quotes, while Set above stored the bytes
  // as given. Reading both with Get shows the difference.
  EXPECT_EQ(*store_->Get("json"), "\"abc\"");
  ASSERT_TRUE(store_->SetKV("obj", Json{{"b", 1}, {"a", "<"}}).ok());
  // The stored JSON has its keys sorted and "<" written as an escape, whatever order the caller
  // used: b was given first and comes out second.
  EXPECT_EQ(**store_->GetKV("obj"), R"({"a":"\u003c","b":1})");

  ASSERT_TRUE(store_->Set("raw", "replaced").ok());
  EXPECT_EQ(*store_->Get("raw"), "replaced");
  // Setting a key again must replace its row. A second row under the same key would go unnoticed
  // by Get alone.
  EXPECT_EQ(Count("SELECT count(*) FROM kv WHERE key='raw'"), 1);

  ASSERT_TRUE(store_->Delete("raw").ok());
  ASSERT_TRUE(store_->Delete("raw").ok()) << "deleting a missing key is no error";
  EXPECT_EQ(*store_->Get("raw"), "");
}

TEST_F(StoreTest, EducationStoreView) {
  // The view keeps a plain pointer and does not own the store, so the store has to outlive it.
  // Unlike Get on the store, its Get turns a missing key into an error.
  EducationStore edu = NewEducationStore(store_.get());
  auto missing = edu.Get("progress_x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "key not found: progress_x");

  Json progress = {{"lesson", "first_beat"}, {"step", 3}, {"done", Json::array({1, 2})}};
  ASSERT_TRUE(edu.Set("progress_x", progress).ok());
  auto got = edu.Get("progress_x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, progress);

  // A value that is not JSON is a decode error, not a missing key.
  ASSERT_TRUE(store_->Set("garbled", "{not json").ok());
  auto garbled = edu.Get("garbled");
  ASSERT_FALSE(garbled.ok());
  // Callers may treat "key not found" as a fresh start, so a value that exists but cannot be
  // decoded must not carry that text.
  EXPECT_EQ(garbled.error().text().find("key not found"), std::string::npos);

  ASSERT_TRUE(edu.Delete("progress_x").ok());
  EXPECT_FALSE(edu.Get("progress_x").ok());
}

// Regression: the prefix used to go into a LIKE pattern, so "_" and "%" matched any
// character and ASCII case was ignored, and unrelated progress was wiped.
TEST_F(StoreTest, DeletePrefixMatchesBytesExactly) {
  for (const char* key : {"lesson_a", "lesson_b", "lesson_", "lessonXa", "LESSON_a", "Lesson_a", "lesso", "other",
                          "50%_off", "50Xoff", "\xC3\xA9t\xC3\xA9_1", "\xC3\x89T\xC3\x89_1"}) {
    ASSERT_TRUE(store_->Set(key, "1").ok());
  }
  const std::string upper_ete = "\xC3\x89T\xC3\x89_1";
  // The steps run on one table and build on each other, so each list starts from what the step
  // before left. From twelve keys, "lesson_" removes lesson_a, lesson_b and the key equal to the
  // prefix, leaving nine. Then "50%" removes only 50%_off, the accented prefix only its lower-case
  // key, "nothing" none, and "lesson" finally takes lessonXa, leaving six.
  const struct {
    std::string prefix;
    std::vector<std::string> left;  // in byte order
  } steps[] = {
      {"lesson_",
       {"50%_off", "50Xoff", "LESSON_a", "Lesson_a", "lesso", "lessonXa", "other", upper_ete, "\xC3\xA9t\xC3\xA9_1"}},
      {"50%", {"50Xoff", "LESSON_a", "Lesson_a", "lesso", "lessonXa", "other", upper_ete, "\xC3\xA9t\xC3\xA9_1"}},
      {"\xC3\xA9t", {"50Xoff", "LESSON_a", "Lesson_a", "lesso", "lessonXa", "other", upper_ete}},
      {"nothing", {"50Xoff", "LESSON_a", "Lesson_a", "lesso", "lessonXa", "other", upper_ete}},
      {"lesson", {"50Xoff", "LESSON_a", "Lesson_a", "lesso", "other", upper_ete}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(store_->DeletePrefix(step.prefix).ok());
    // The cast compares keys as raw bytes, which gives the order the expected lists are written in
    // whatever collation the column has.
    EXPECT_EQ(raw_->Column("SELECT key FROM kv ORDER BY CAST(key AS BLOB)"), step.left) << step.prefix;
  }
  // The same byte-exact rule through the education view: LESSON_a goes and Lesson_a stays, so one
  // of the two remains.
  ASSERT_TRUE(NewEducationStore(store_.get()).DeletePrefix("LESSON_").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM kv WHERE key IN ('LESSON_a', 'Lesson_a')"), 1);
}

// ---------------------------------------------------------------- tool-call log

TEST_F(StoreTest, LogToolCallStoresStatusModeAndArgs) {
  const Json ok = {{"status", "ok"}};
  const Json numeric = {{"status", 5}};
  const Json none = {{"content", "x"}};
  const Json custom = {{"status", "needs_confirmation"}};
  const Json args = {{"b", 1}, {"a", "<&>"}};
  // Each row checks one way the stored values are derived. The status is the result's "status"
  // when that is a string, and "unknown" when it is a number, absent, or there is no result.
  // Missing arguments are stored as the JSON text null, and an empty mode becomes "ai".
  const struct {
    const Json* args;
    const Json* result;
    std::string mode;
    std::string want_args;
    std::string want_status;
    std::string want_mode;
  } cases[] = {
      {&args, &ok, "direct", R"({"a":"\u003c\u0026\u003e","b":1})", "ok", "direct"},
      {nullptr, &numeric, "", "null", "unknown", "ai"},
      {nullptr, nullptr, "ai", "null", "unknown", "ai"},
      {nullptr, &none, "", "null", "unknown", "ai"},
      {nullptr, &custom, "", "null", "needs_confirmation", "ai"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(
        store_->LogToolCall("tool" + std::to_string(i), c.args, c.result, std::nullopt, std::nullopt, c.mode, 1.5)
            .ok());
    // The raw connection does not wait for the writer thread as the store's own readers do, so the
    // row must be flushed before it is looked up.
    store_->FlushToolCalls();
    auto row = raw_->Rows(
        "SELECT args_json, result_status, execution_mode, session_id, duration_ms, lesson_id, "
        "step_number FROM tool_calls WHERE tool_name='tool" +
        std::to_string(i) + "'");
    ASSERT_EQ(row.size(), 1u);
    // A call logged without a session stores empty text in session_id, while an absent lesson and
    // step are stored as real NULLs.
    EXPECT_EQ(row[0],
              (std::vector<std::string>{c.want_args, c.want_status, c.want_mode, "", "1.5", "<NULL>", "<NULL>"}))
        << i;
  }

  ASSERT_TRUE(store_
                  ->LogToolCallWithSession("with_session", nullptr, &ok, std::string("first_beat"), int64_t{2},
                                           "manual", 12.25, "sess-1")
                  .ok());
  store_->FlushToolCalls();
  EXPECT_EQ(raw_->Rows("SELECT lesson_id, step_number, execution_mode, session_id, duration_ms FROM tool_calls "
                       "WHERE tool_name='with_session'")[0],
            (std::vector<std::string>{"first_beat", "2", "manual", "sess-1", "12.25"}));
}

TEST_F(StoreTest, GetToolCallsNewestFirstWithLimitAndLessonFilter) {
  // Timestamps out of insertion order, so the order must come from the timestamp.
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so the sixty values of i give each offset from 0 to 59 exactly
    // once in a scattered order: 0, 37, 14, 51 and so on. The timestamps are 1000 to 1059 with no
    // ties.
    double ts = 1000.0 + ((i * 37) % 60);
    InsertToolRow("t" + std::to_string(static_cast<int>(ts)), i % 3 == 0 ? "error" : "ok", ts,
                  i % 2 == 0 ? "even" : "odd", 1);
  }
  std::vector<ToolCall> rows;
  ASSERT_TRUE(store_->GetToolCalls(50, std::nullopt, rows).ok());
  // The limit of 50 cuts off the ten oldest of the sixty rows, 1000 to 1009, which is why the last
  // row returned is 1010.
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().timestamp, 1059.0);
  EXPECT_EQ(rows.back().timestamp, 1010.0);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i - 1].timestamp, rows[i].timestamp);
  EXPECT_EQ(rows.front().tool_name, "t1059");

  ASSERT_TRUE(store_->GetToolCalls(100, std::string("even"), rows).ok());
  // The vector still held 50 rows from the call before. Finding exactly the 30 even ones shows
  // that GetToolCalls replaces its contents and does not append.
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows) EXPECT_EQ(r.lesson_id, "even");

  ASSERT_TRUE(store_->GetToolCalls(5, std::string("nobody"), rows).ok());
  EXPECT_TRUE(rows.empty());
}

// No flush is needed here, since GetToolCalls waits for the queued row itself. Absent optionals
// must be left out of the JSON altogether and not written as null.
TEST_F(StoreTest, ToolCallJsonOmitsAbsentLessonFields) {
  const Json ok = {{"status", "ok"}};
  ASSERT_TRUE(store_->LogToolCall("a", nullptr, &ok, std::nullopt, std::nullopt, "", 2).ok());
  std::vector<ToolCall> rows;
  ASSERT_TRUE(store_->GetToolCalls(1, std::nullopt, rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  Json j = rows[0].ToJson();
  EXPECT_FALSE(j.contains("lesson_id"));
  EXPECT_FALSE(j.contains("step_number"));
  EXPECT_EQ(j["result_status"], "ok");
  EXPECT_EQ(j["args_json"], "null");
  EXPECT_EQ(j["execution_mode"], "ai");
  // A whole-number duration is written without a fraction although it is stored as a double.
  EXPECT_EQ(WriteJson(j["duration_ms"]), "2");
}

// ---------------------------------------------------------------- lesson steps

TEST_F(StoreTest, StepToolStats) {
  struct Row {
    std::string name;
    std::string status;
    double ts;
  };
  // Tools are listed once each, in order of their first call by timestamp, and the duration is the
  // last timestamp minus the first. In the last case the time order is play 10, play 11, load
  // 12.5, mute 15, play 16, load 20, giving play, load, mute and 20 - 10 = 10 seconds. Only the
  // exact status "error" counts as failed, so "Error" and "failed" leave play out. Without rows
  // the duration is null, with one row it is 0.
  const struct {
    const char* what;
    std::vector<Row> rows;
    std::string want;
  } cases[] = {
      {"no rows", {}, R"({"call_count":0,"duration_seconds":null,"tools_failed":[],"tools_used":[]})"},
      {"one row",
       {{"play", "ok", 5.0}},
       R"({"call_count":1,"duration_seconds":0,"tools_failed":[],"tools_used":["play"]})"},
      {"three rows",
       {{"c", "ok", 20.0}, {"a", "ok", 10.0}, {"b", "ok", 12.5}},
       R"({"call_count":3,"duration_seconds":10,"tools_failed":[],"tools_used":["a","b","c"]})"},
      {"failed twice listed once",
       {{"load", "error", 20.0},
        {"play", "ok", 10.0},
        {"load", "error", 12.5},
        {"mute", "error", 15.0},
        {"play", "Error", 11.0},
        {"play", "failed", 16.0}},
       R"({"call_count":6,"duration_seconds":10,"tools_failed":["load","mute"],"tools_used":["play","load","mute"]})"},
  };
  // Each case gets its own step number, so the rows of earlier cases can stay in the table without
  // being counted.
  int step = 0;
  for (const auto& c : cases) {
    ++step;
    for (const auto& r : c.rows) InsertToolRow(r.name, r.status, r.ts, "lesson", step);
    // Rows of other steps and lessons must not count.
    InsertToolRow("noise", "error", 1.0, "lesson", step + 100);
    // The timestamps 1.0 and 99.0 lie outside the range of the real rows, so a leak across the
    // step or lesson filter would show in the duration as well as in the count.
    InsertToolRow("noise", "error", 99.0, "other", step);
    auto stats = store_->GetStepToolStats("lesson", step);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(WriteJson(*stats), c.want) << c.what;
  }
}

// The second save for the same lesson and step replaces the whole row: tools_used and the duration
// go back to NULL and are not carried over from the first. Step 3 must stay a row of its own.
TEST_F(StoreTest, StepRecapReplacesEarlierRow) {
  ASSERT_TRUE(store_
                  ->SaveStepRecap("first_beat", 2, "first try", std::vector<std::string>{"a", "b"},
                                  std::vector<std::string>{}, 12.5)
                  .ok());
  ASSERT_TRUE(
      store_->SaveStepRecap("first_beat", 2, "second try", std::nullopt, std::vector<std::string>{"x"}, std::nullopt)
          .ok());
  ASSERT_TRUE(store_->SaveStepRecap("first_beat", 3, "next step", std::vector<std::string>{}, std::nullopt, 1.0).ok());
  auto rows = raw_->Rows(
      "SELECT step_number, recap, tools_used, tools_failed, duration_seconds FROM step_recaps "
      "WHERE lesson_id='first_beat' ORDER BY step_number");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2", "second try", "<NULL>", R"(["x"])", "<NULL>"}));
  // A list that was given but is empty is stored as [], one that was not given as NULL, so the two
  // remain distinguishable.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"3", "next step", "[]", "<NULL>", "1.0"}));
}

// ---------------------------------------------------------------- saved sessions

TEST_F(StoreTest, FullSaveKeepsNewest2000Renumbered) {
  // One message over the limit: m1 is dropped and the rest move down by one, so m2 gets number 1
  // and m2001 gets number 2000.
  SavedSession s = MakeSession("big", Messages(1, 2001));
  s.message_count = 5;  // ignored: the store counts what it keeps
  ASSERT_TRUE(store_->SaveSession(s).ok());

  // The caller's kept records carry the new numbers; the caller reads the last one.
  ASSERT_GE(s.messages.size(), 2000u);
  // Counts from the back, so the test holds whether or not the caller's vector still contains the
  // dropped message at its front. The numbers on the kept ones matter because a later incremental
  // save is told the last stored number.
  for (size_t i = 0; i < 2000; ++i) {
    const auto& m = s.messages[s.messages.size() - 2000 + i];
    ASSERT_EQ(m.seq, static_cast<int64_t>(i + 1));
    ASSERT_EQ(m.content, "m" + std::to_string(i + 2));
  }

  SavedSession loaded = Load("big");
  EXPECT_EQ(loaded.message_count, 2000);
  ASSERT_EQ(loaded.messages.size(), 2000u);
  EXPECT_EQ(loaded.messages.front().seq, 1);
  EXPECT_EQ(loaded.messages.front().content, "m2");
  EXPECT_EQ(loaded.messages.back().seq, 2000);
  EXPECT_EQ(loaded.messages.back().content, "m2001");
  EXPECT_EQ(loaded.name, "Session big");
  EXPECT_EQ(loaded.daw_snapshot, R"({"tracks":3})");
  EXPECT_EQ(loaded.track_count, 3);
}

TEST_F(StoreTest, MessagesRoundTripWithOptionalFields) {
  SessionMessage m;
  m.seq = 1;
  m.role = "tool_use";
  m.content = R"({"track":1})";
  m.timestamp = "2026-02-03T04:05:06+01:00";
  m.model = "claude";
  m.intent = "create";
  m.tool_name = "set_volume";
  m.tool_status = "error";
  // The tool-use id is left empty, and the JSON expected below has no such key, so an empty id
  // must be omitted from the output.
  SavedSession s = MakeSession("opt", {m});
  ASSERT_TRUE(store_->SaveSession(s).ok());
  SavedSession loaded = Load("opt");
  ASSERT_EQ(loaded.messages.size(), 1u);
  EXPECT_EQ(loaded.messages[0].ToJson(), m.ToJson());
  EXPECT_EQ(WriteJson(Load("opt").ToJson()["messages"][0]),
            R"({"content":"{\"track\":1}","intent":"create","model":"claude","role":"tool_use","seq":1,)"
            R"("timestamp":"2026-02-03T04:05:06+01:00","tool_name":"set_volume","tool_status":"error"})");

  SavedSession empty = MakeSession("none", {});
  ASSERT_TRUE(store_->SaveSession(empty).ok());
  // A session without messages leaves the key out instead of writing an empty array.
  EXPECT_FALSE(Load("none").ToJson().contains("messages"));
}

TEST_F(StoreTest, PreviewRules) {
  auto msg = [](const std::string& role, const std::string& content) {
    SessionMessage m;
    m.role = role;
    m.content = content;
    m.timestamp = "t";
    return m;
  };
  std::string euro = "\xE2\x82\xAC", note = "\xF0\x9F\x8E\xB5";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string long_euro = "x" + repeat(euro, 99) + "yz";   // 300 bytes; byte 120 falls inside a euro sign
  const std::string long_note = "abc" + repeat(note, 74) + "d";  // 300 bytes; byte 120 falls inside a note
  // With no preview given, the last non-empty message whose role is exactly "assistant" supplies
  // it. A given preview wins over that.
  const struct {
    const char* what;
    std::vector<SessionMessage> messages;
    std::string given;
    std::string want;
  } cases[] = {
      {"last assistant",
       {msg("assistant", "first"), msg("user", "q"), msg("assistant", "second"), msg("user", "u")},
       "",
       "second"},
      {"empty assistant skipped", {msg("assistant", "kept"), msg("assistant", "")}, "", "kept"},
      {"role must match exactly", {msg("assistant", "yes"), msg("Assistant", "no")}, "", "yes"},
      {"no assistant", {msg("user", "hello")}, "", ""},
      {"given preview kept", {msg("assistant", "ignored")}, "mine", "mine"},
      {"cut to 120 bytes", {msg("assistant", std::string(300, 'a'))}, "", std::string(120, 'a')},
      {"cut inside 3-byte char", {msg("assistant", long_euro)}, "", "x" + repeat(euro, 39)},
      {"cut inside 4-byte char", {msg("assistant", long_note)}, "", "abc" + repeat(note, 29)},
  };
  ASSERT_EQ(long_euro.size(), 300u);
  ASSERT_EQ(long_note.size(), 300u);
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "p" + std::to_string(++n);
    std::vector<SessionMessage> messages = c.messages;
    // The helper above leaves every number at 0, so the messages are numbered here before saving.
    // Duplicate numbers in one session would make the save fail.
    for (size_t i = 0; i < messages.size(); ++i) messages[i].seq = static_cast<int64_t>(i + 1);
    SavedSession s = MakeSession(id, messages);
    s.preview = c.given;
    ASSERT_TRUE(store_->SaveSession(s).ok());
    std::string stored = Load(id).preview;
    EXPECT_EQ(stored, c.want) << c.what;
    EXPECT_TRUE(IsValidUtf8(stored)) << c.what;
    EXPECT_LE(stored.size(), 120u) << c.what;

    // The incremental save computes the preview by the same rules.
    s.preview = c.given;
    // The last saved number equals the number of messages, so nothing is appended and only the
    // session row is updated. The given preview was put back first, because the save takes the
    // session by reference and could have filled it in, which would hide the computation.
    ASSERT_TRUE(store_->SaveSessionIncremental(static_cast<int64_t>(messages.size()), s).ok());
    EXPECT_EQ(Load(id).preview, c.want) << c.what << " (incremental)";
  }
}

TEST_F(StoreTest, FullSaveKeepsCreatedAtAndRenewsUpdatedAt) {
  SavedSession s = MakeSession("times", Messages(1, 2));
  s.updated_at = "1999-01-01T00:00:00Z";
  ASSERT_TRUE(store_->SaveSession(s).ok());
  SavedSession first = Load("times");
  // No creation time was given, so the store has to supply one in the right form.
  EXPECT_TRUE(std::regex_match(first.created_at, kRfc3339)) << first.created_at;
  EXPECT_TRUE(std::regex_match(first.updated_at, kRfc3339)) << first.updated_at;

  s.created_at = "2020-05-06T07:08:09+02:00";
  s.updated_at = "1999-01-01T00:00:00Z";
  ASSERT_TRUE(store_->SaveSession(s).ok());
  SavedSession second = Load("times");
  // A creation time the caller does give is stored as it is, with its own offset, while the 1999
  // update time is replaced at each save.
  EXPECT_EQ(second.created_at, "2020-05-06T07:08:09+02:00");
  EXPECT_NE(second.updated_at, "1999-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_match(second.updated_at, kRfc3339)) << second.updated_at;
}

TEST(StoreTime, Rfc3339UsesLocalOffsetOrZ) {
  const char* old = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of Greenwich as positive, so the sign is the reverse of
  // the one in the timestamp: "IST-5:30" gives +05:30 and "NST3:30" gives -03:30. The half hours
  // check that minutes are kept.
  const struct {
    const char* tz;
    std::string suffix;
  } cases[] = {{"UTC0", "Z"}, {"IST-5:30", "+05:30"}, {"NST3:30", "-03:30"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library reads the variable again only when told to, so each change needs this call,
    // the restoring one at the end included.
    tzset();
    std::string now = Rfc3339Now();
    EXPECT_TRUE(std::regex_match(now, kRfc3339)) << now;
    EXPECT_EQ(now.substr(now.size() - c.suffix.size()), c.suffix) << c.tz;
  }
  // A variable that was unset before must be unset again, since an empty TZ is not the same as
  // none. The environment is shared by the whole test process.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(StoreTest, IncrementalOverLimitFallsBackToFullSave) {
  SavedSession s = MakeSession("inc", Messages(1, 1990));
  ASSERT_TRUE(store_->SaveSession(s).ok());
  s.messages = Messages(1, 2001);  // 11 new beyond 1990
  // 1990 stored messages and 11 new ones would make 2001, so appending is not enough. The store
  // has to drop m1 and renumber the rest, just as a full save does.
  ASSERT_TRUE(store_->SaveSessionIncremental(1990, s).ok());
  EXPECT_EQ(s.messages.back().seq, 2000) << "the caller reads the last stored number from its records";
  SavedSession loaded = Load("inc");
  EXPECT_EQ(loaded.message_count, 2000);
  ASSERT_EQ(loaded.messages.size(), 2000u);
  EXPECT_EQ(loaded.messages.front().content, "m2");
  EXPECT_EQ(loaded.messages.back().seq, 2000);
  EXPECT_EQ(loaded.messages.back().content, "m2001");
}

TEST_F(StoreTest, IncrementalUpToLimitAppends) {
  SavedSession s = MakeSession("inc", Messages(1, 1990));
  s.created_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(store_->SaveSession(s).ok());
  s.messages = Messages(1, 2000);  // 10 new
  s.name = "renamed by save";
  s.created_at = "ignored by the incremental save";
  // 1990 + 10 is exactly the limit and still fits, so the rows are appended and m1 keeps its
  // place. The name is taken from the caller, but the creation time stays as the first save stored
  // it.
  ASSERT_TRUE(store_->SaveSessionIncremental(1990, s).ok());
  SavedSession loaded = Load("inc");
  EXPECT_EQ(loaded.message_count, 2000);
  ASSERT_EQ(loaded.messages.size(), 2000u);
  EXPECT_EQ(loaded.messages.front().content, "m1");
  EXPECT_EQ(loaded.messages.back().content, "m2000");
  EXPECT_EQ(loaded.name, "renamed by save");
  EXPECT_EQ(loaded.created_at, "2020-01-01T00:00:00Z");
}

TEST_F(StoreTest, IncrementalSkipsExistingSeqAndCountsFromLast) {
  SavedSession s = MakeSession("ign", Messages(1, 3));
  for (auto& m : s.messages) m.content = "old";
  ASSERT_TRUE(store_->SaveSession(s).ok());
  s.messages = Messages(2, 4);
  for (auto& m : s.messages) m.content = "new";
  // Told that 1 is the last saved number, the store takes messages 2, 3 and 4 as new. Rows 2 and 3
  // exist already and keep their old content, and only 4 is inserted. The count is 1 + 3 = 4,
  // which matches the rows.
  ASSERT_TRUE(store_->SaveSessionIncremental(1, s).ok());
  SavedSession loaded = Load("ign");
  EXPECT_EQ(loaded.message_count, 4);
  std::vector<std::string> contents;
  for (const auto& m : loaded.messages) contents.push_back(std::to_string(m.seq) + ":" + m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"1:old", "2:old", "3:old", "4:new"}));

  // Nothing new: the row still takes the new metadata.
  s.name = "metadata only";
  // None of the messages has a number above 4, so the count stays at 4 + 0.
  ASSERT_TRUE(store_->SaveSessionIncremental(4, s).ok());
  EXPECT_EQ(Load("ign").name, "metadata only");
  EXPECT_EQ(Load("ign").message_count, 4);
}

// An incremental save expects the session row to exist and does not create it. The two messages
// are stored, but loading finds no session, so the first save of a new session has to be a full
// one for it to be loadable.
TEST_F(StoreTest, IncrementalForUnknownIdInsertsMessagesOnly) {
  SavedSession s = MakeSession("ghost", Messages(1, 2));
  ASSERT_TRUE(store_->SaveSessionIncremental(0, s).ok());
  auto loaded = store_->LoadSession("ghost");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM session_messages WHERE session_id='ghost'"), 2);
}

TEST_F(StoreTest, FailedSaveLeavesEarlierStateWhole) {
  SavedSession s = MakeSession("keep", Messages(1, 3));
  ASSERT_TRUE(store_->SaveSession(s).ok());
  SavedSession broken = MakeSession("keep", Messages(1, 2));
  broken.name = "should not stick";
  // Pushing a copy of the vector's own element is fine, as push_back must cope with that even when
  // it reallocates.
  broken.messages.push_back(broken.messages[1]);  // seq 2 twice
  Status st = store_->SaveSession(broken);
  ASSERT_FALSE(st.ok());
  // The first message with number 2 is accepted and its duplicate is refused, in the middle of the
  // save. The old name and all three old messages must still be there, so the whole save runs as
  // one unit that is undone on failure.
  EXPECT_EQ(st.text().rfind("insert message seq 2: ", 0), 0u) << st.text();
  SavedSession loaded = Load("keep");
  EXPECT_EQ(loaded.name, "Session keep");
  EXPECT_EQ(loaded.messages.size(), 3u);
  // The store is still usable after the rollback.
  ASSERT_TRUE(store_->SaveSession(s).ok());
}

// Loading and deleting an unknown id both succeed, with nothing found or nothing done. Renaming is
// an error, so the caller learns that the new name was not stored.
TEST_F(StoreTest, UnknownSessionIds) {
  auto loaded = store_->LoadSession("nope");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store_->DeleteSession("nope").ok());
  Status renamed = store_->RenameSession("nope", "x");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.text(), "session not found: nope");
}

TEST_F(StoreTest, RenameAndDelete) {
  SavedSession a = MakeSession("a", Messages(1, 3));
  SavedSession b = MakeSession("b", Messages(1, 2));
  ASSERT_TRUE(store_->SaveSession(a).ok());
  ASSERT_TRUE(store_->SaveSession(b).ok());
  // Stored times have a resolution of one second, so a rename right after the save could write the
  // same text again. Back-dating the row makes the renewal visible.
  raw_->Exec("UPDATE sessions SET updated_at='2000-01-01T00:00:00Z' WHERE id='a'");
  ASSERT_TRUE(store_->RenameSession("a", "New name").ok());
  SavedSession renamed = Load("a");
  EXPECT_EQ(renamed.name, "New name");
  EXPECT_NE(renamed.updated_at, "2000-01-01T00:00:00Z");

  ASSERT_TRUE(store_->DeleteSession("a").ok());
  EXPECT_FALSE(store_->LoadSession("a")->has_value());
  // Loading would report the session as gone even if its messages were left behind, so the message
  // rows are counted directly.
  EXPECT_EQ(Count("SELECT count(*) FROM session_messages WHERE session_id='a'"), 0);
  EXPECT_EQ(Load("b").messages.size(), 2u) << "other sessions are untouched";
}

// Regression: ordering by the text of updated_at put a later instant written in a
// positive zone offset ahead of an earlier-looking UTC time.
TEST_F(StoreTest, ListSessionsOrdersByInstant) {
  auto empty = store_->ListSessions();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // As instants these are utc 09:00, west 08:30, east 08:00 and old on the day before. Sorted by
  // their text, east with its "10:00" would come first and west with its "03:30" after utc, so the
  // expected order proves that the offsets are applied.
  raw_->Exec(
      "INSERT INTO sessions (id, name, created_at, updated_at) VALUES "
      "('east', 'e', 'c', '2026-01-01T10:00:00+02:00'),"  // 08:00Z
      "('utc', 'u', 'c', '2026-01-01T09:00:00Z'),"
      "('west', 'w', 'c', '2026-01-01T03:30:00-05:00'),"  // 08:30Z
      "('old', 'o', 'c', '2025-12-31T23:59:59Z');"
      "INSERT INTO session_messages (session_id, seq, role, content, timestamp) VALUES ('utc', 1, 'user', 'x', 't');");
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& s : *list) {
    ids.push_back(s.id);
    // The session "utc" has a stored message, yet the list leaves it out: messages are only filled
    // in by loading a session.
    EXPECT_TRUE(s.messages.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"utc", "west", "east", "old"}));
  // The insert above does not name daw_snapshot, and the list shows it as an empty JSON object.
  EXPECT_EQ(list->front().daw_snapshot, "{}");
}

// ---------------------------------------------------------------- use from many tasks

TEST_F(StoreTest, ConcurrentUseLosesNothing) {
  constexpr int kThreads = 8, kRounds = 25;
  const Json ok = {{"status", "ok"}};
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so each thread writes only its own string
  // and no lock is needed. Assertions on the slots wait until after the join.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The rest is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      std::string id = "s" + std::to_string(t);
      SavedSession s = MakeSession(id, {});
      for (int r = 1; r <= kRounds; ++r) {
        Json args = {{"thread", t}, {"round", r}};
        Status logged = store_->LogToolCallWithSession("tool", &args, &ok, std::nullopt, std::nullopt, "", 1, id);
        if (!logged.ok()) failures[t] = logged.text();
        s.messages = Messages(1, r);
        // Rounds 1 to 4 are incremental saves for an id with no session row yet, so they store
        // messages only. Round 5 is the first full save and creates the row. Round 25 is a full
        // save too, so each session ends with all 25 messages.
        Status saved = r % 5 == 0 ? store_->SaveSession(s) : store_->SaveSessionIncremental(r - 1, s);
        if (!saved.ok()) failures[t] = saved.text();
        if (auto st = store_->Set(id + "_kv", std::to_string(r)); !st.ok()) failures[t] = st.text();
        if (auto listed = store_->ListSessions(); !listed.ok()) failures[t] = listed.error().text();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;

  store_->FlushToolCalls();
  // 8 threads with 25 rounds each make 200 rows. The checks per session below also catch rows
  // stored under the wrong one.
  EXPECT_EQ(Count("SELECT count(*) FROM tool_calls"), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    std::string id = "s" + std::to_string(t);
    EXPECT_EQ(Count("SELECT count(*) FROM tool_calls WHERE session_id='" + id + "'"), kRounds);
    SavedSession loaded = Load(id);
    EXPECT_EQ(loaded.message_count, kRounds) << id;
    EXPECT_EQ(loaded.messages.size(), static_cast<size_t>(kRounds)) << id;
    EXPECT_EQ(*store_->Get(id + "_kv"), std::to_string(kRounds));
  }
}

// Logged calls keep their order, all of them, and the journal is copied back into the file
// as it grows: it stays far below what the calls wrote into it.
TEST_F(StoreTest, ManyLoggedCallsKeepTheirOrderAndTheJournalBounded) {
  const Json args = {{"text", std::string(200, 'x')}};
  const Json result = {{"status", "ok"}};
  constexpr int kCalls = 2000;  // about 40 MB of journal if it were never copied back
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(
        store_->LogToolCall("call_" + std::to_string(i), &args, &result, std::nullopt, std::nullopt, "ai", 1).ok());
  }
  store_->FlushToolCalls();
  std::error_code ec;
  // The journal lies beside the database under the same name with "-wal" added. With the
  // error_code overload a missing file is reported by the assertion and not by an exception.
  auto wal = fs::file_size(path_ + "-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(wal, 20u * 1024 * 1024);
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_EQ(Count("SELECT count(*) FROM tool_calls"), kCalls);
  // The ids grow in insertion order, so the first three and the last show that the calls were
  // written in the order they were made. The raw connection is separate and still works after the
  // store has closed.
  EXPECT_EQ(raw_->One("SELECT group_concat(tool_name) FROM (SELECT tool_name FROM tool_calls ORDER BY id LIMIT 3)"),
            "call_0,call_1,call_2");
  EXPECT_EQ(raw_->One("SELECT tool_name FROM tool_calls ORDER BY id DESC LIMIT 1"),
            "call_" + std::to_string(kCalls - 1));
}

// Calls are written behind the caller: closing writes every queued row, in call order, with
// the time of the call, and a call after closing is refused rather than lost silently.
TEST_F(StoreTest, CloseWritesEveryQueuedCallInOrder) {
  const Json result = {{"status", "ok"}};
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; ++i) {
    Json args = {{"i", i}};
    ASSERT_TRUE(store_->LogToolCall("call", &args, &result, std::nullopt, std::nullopt, "ai", 1).ok());
  }
  // There is no flush before this, so closing has to drain the queue itself. The 1000 rows are
  // below the queue's limit of 4096, so no call has to wait for room.
  ASSERT_TRUE(store_->Close().ok());
  auto rows = raw_->Rows("SELECT args_json, timestamp FROM tool_calls ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    // The argument holds the call's number, which ties row i to call i and would show a lost,
    // doubled or swapped row.
    EXPECT_EQ(rows[i][0], "{\"i\":" + std::to_string(i) + "}");
    if (i > 0) {
      // Equal times are allowed, because two calls in quick succession can read the same clock
      // value.
      EXPECT_GE(std::stod(rows[i][1]), std::stod(rows[i - 1][1])) << i;
    }
  }
  EXPECT_FALSE(store_->LogToolCall("late", nullptr, &result, std::nullopt, std::nullopt, "ai", 1).ok());
}

// Readers of the log see every call made before them, even while the writer is behind.
TEST_F(StoreTest, ReadersSeeTheCallsQueuedBeforeThem) {
  const Json ok = {{"status", "ok"}};
  const Json failed = {{"status", "error"}};
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store_
                    ->LogToolCall("call_" + std::to_string(i), nullptr, i % 2 ? &failed : &ok, std::string("l1"),
                                  int64_t{1}, "ai", 1)
                    .ok());
    // Reads after calls 99, 199 and 299 without a flush. The newest row must be the call just
    // made, although the writer may not have reached it when the read begins.
    if (i % 100 == 99) {
      std::vector<ToolCall> rows;
      ASSERT_TRUE(store_->GetToolCalls(1, std::nullopt, rows).ok());
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].tool_name, "call_" + std::to_string(i));
    }
  }
  auto stats = store_->GetStepToolStats("l1", 1);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // Failed calls count as calls, so both the 150 "ok" and the 150 "error" rows are included.
  EXPECT_EQ((*stats)["call_count"], 300);
}

// A row the database refuses is reported and lost alone: the rows queued beside it and
// after it are written.
TEST_F(StoreTest, AFailedLogWriteLosesOnlyItsRow) {
  // ABORT undoes only the insert that fired the trigger and leaves the surrounding transaction
  // open, so the other rows of the same batch can still be committed.
  raw_->Exec(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON tool_calls WHEN NEW.tool_name = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = log::Default();
  // Sends log lines into a local vector. The warnings come from the store's writer thread, so the
  // vector needs the mutex, and the previous logger is kept to be put back.
  log::SetDefault(std::make_shared<log::Logger>(log::Level::kDebug, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  const Json ok = {{"status", "ok"}};
  for (const char* name : {"a", "refused", "b", "refused", "c"}) {
    // The call succeeds for "refused" as well: its status covers only the queueing, and the
    // failure shows up later as a log line.
    ASSERT_TRUE(store_->LogToolCall(name, nullptr, &ok, std::nullopt, std::nullopt, "ai", 1).ok());
  }
  std::vector<ToolCall> rows;
  // Waits until the five rows are either written or given up, so the writer is done with them
  // before the logger is swapped back.
  ASSERT_TRUE(store_->GetToolCalls(10, std::nullopt, rows).ok());
  log::SetDefault(previous);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.tool_name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
  {
    std::lock_guard lock(mu);
    auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("level=WARN") != std::string::npos && l.find("Failed to log tool call") != std::string::npos &&
             l.find("tool=refused") != std::string::npos && l.find("row refused") != std::string::npos;
    });
    // One warning for each refused row, carrying the tool's name and the database's own message. A
    // single one for the whole batch would not be enough.
    EXPECT_EQ(warned, 2);
  }

  // The log goes on working after the failures.
  ASSERT_TRUE(store_->LogToolCall("d", nullptr, &ok, std::nullopt, std::nullopt, "ai", 1).ok());
  ASSERT_TRUE(store_->GetToolCalls(1, std::nullopt, rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tool_name, "d");
}

TEST_F(StoreTest, OperationsAfterCloseFailCleanly) {
  ASSERT_TRUE(store_->Close().ok());
  auto got = store_->Get("k");
  ASSERT_FALSE(got.ok());
  // Get gives empty text for a missing key, so a closed store has to answer with an error or it
  // would look like an empty one. The error names the operation and the quoted key.
  EXPECT_EQ(got.error().text().rfind("kv get \"k\": ", 0), 0u) << got.error().text();
  SavedSession s = MakeSession("x", Messages(1, 1));
  EXPECT_FALSE(store_->SaveSession(s).ok());
}

}  // namespace
}  // namespace velarion::state
