// The education engine from outside: lesson folders named with -lessons, the education
// tools over MCP, progress in the state file, and lessons started by the model in a chat
// turn over the WebSocket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/unstamped.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace sse = anthropic_sse;
namespace fs = std::filesystem;

// The macro is wrapped in std::string first, since two plain character pointers could not be
// joined with +. Tests that expect exact ids or counts, such as ten skills on Strudel, hold only
// for this folder, so a lesson added to it changes their numbers.
const std::string kLessons = std::string(VELARION_TEST_FIXTURES) + "/lessons";

// Opens a connection of its own for each call and returns one string per row, its columns joined
// by "|" and SQL NULL written as the word NULL: the row (1, NULL) reads "1|NULL". A file that
// cannot be opened or a statement that does not prepare is recorded as a test failure without
// ending the test, and the caller goes on with an empty list.
std::vector<std::string> Rows(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // With only the read-only flag SQLite does not create a missing file, so a wrong path is
  // reported as a failure instead of reading as an empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    // SQLite usually hands back a handle even when the open fails, and it has to be closed all the
    // same; closing a null one does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite converts numbers to text here, which is why counts are compared as "1". The
        // pointer lasts only until the next step or finalize, so the text is copied into the row
        // at once.
        const unsigned char* text = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(row);
    }
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  // The statement goes before the connection, because sqlite3_close refuses while a statement is
  // still open. After a failed prepare the statement is null and finalizing it does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The call log is written behind the replies: a running engine's rows are waited for (up to
// 10 s) until they read as expected, then returned as they are for the comparison.
std::vector<std::string> RowsWritten(const std::string& db_path, const std::string& sql,
                                     const std::vector<std::string>& want) {
  // The steady clock keeps the limit at ten seconds even if the system's wall clock is set while
  // the test waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto rows = Rows(db_path, sql);
    // The rows are read before the clock is looked at, so a match found by the last read still
    // counts. On a timeout the last rows read go back to the caller, whose comparison then prints
    // what was really there.
    if (rows == want || std::chrono::steady_clock::now() > deadline) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Opens the file for writing and creates it if it is missing, so the tables a statement needs must
// have been made by an engine run before. It returns void because ASSERT_EQ leaves the function
// with a bare return; that ends only this helper, and the calling test runs on.
void Exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // The message is allocated by SQLite and belongs to the caller. It has been copied into the
  // failure text by now, and freeing null after a success is allowed.
  sqlite3_free(err);
  sqlite3_close(db);
}

// The local calendar date `days` from today.
std::string LocalDay(int days) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may leave the month's range, because mktime carries it over: on the 1st, -1 gives day
  // 0, which becomes the last day of the month before.
  tm.tm_mday += days;
  // Noon is far enough from both midnights that a clock change of an hour between today and the
  // shifted day cannot move the result to a neighbouring date.
  tm.tm_hour = 12;
  // Asks mktime to work out whether summer time holds on the shifted day; today's flag may be the
  // wrong one for it.
  tm.tm_isdst = -1;
  std::time_t shifted = std::mktime(&tm);
  localtime_r(&shifted, &tm);
  // The date takes ten characters and a terminating zero, so sixteen bytes hold it.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The engine in MCP mode with a lessons folder and its own state file.
class McpEngine {
 public:
  // Starts the process and goes through the whole MCP handshake, so a constructed object is ready
  // for Call. The environment is taken by value: the HOME set here does not reach the caller's
  // map, which one test goes on to use for a second engine.
  McpEngine(const std::string& daw, const std::string& lessons, const std::string& db,
            std::map<std::string, std::string> env = {}) {
    // Written over whatever the caller passed, so an engine started here always has a home folder
    // of its own. A test that has to choose the home folder starts a ChildProcess itself.
    env["HOME"] = home_.path();
    std::vector<std::string> args = {"-mcp", "-daw", daw, "-db", db};
    // An empty name leaves the flag out altogether, and the engine then runs with the lessons it
    // offers without a folder. The lesson path tests rely on that.
    if (!lessons.empty()) args.insert(args.end(), {"-lessons", lessons});
    engine_ = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args, env);
    Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}}}});
    // The protocol wants the reply to initialize before the client reports itself initialized, so
    // the constructor waits for id 0 here.
    Answer(0);
    // A notification carries no id and gets no reply; waiting for one would only run into the time
    // limit of Answer.
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // The tool's content parsed as JSON (its text when it is not JSON), and its error flag.
  std::pair<json, bool> Call(const std::string& tool, const json& args = json::object()) {
    // Counts up before use, so the first call has id 1 and 0 stays with the handshake. No id is
    // used twice, which lets Answer tell a call's reply from any other line.
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    json reply = Answer(id);
    std::string text = reply["result"]["content"][0].value("text", "");
    // Parsing without exceptions yields a discarded value for plain text. Refusals such as "Failed
    // to start lesson: unknown lesson: nope" are not JSON, so they come back as a JSON string that
    // a test can compare with a literal.
    json parsed = json::parse(text, nullptr, false);
    // A reply without the isError member counts as a success, so the flag is true only where the
    // engine set it.
    return {parsed.is_discarded() ? json(text) : parsed, reply["result"].value("isError", false)};
  }

  // The reference is good only as long as this object lives; tests use it to read the engine's
  // stderr.
  ChildProcess& process() { return *engine_; }

 private:
  // Messages are separated by line ends. dump() without an indent writes one line and escapes line
  // breaks inside strings, so one message is exactly one line.
  void Send(const json& m) { engine_->WriteStdin(m.dump() + "\n"); }
  // Reads on until the reply with this id turns up, dropping lines that are not JSON,
  // notifications and replies to other ids. Calls must therefore be made one after another: a
  // reply passed over here is gone. The 20 seconds hold for each line read, not for the whole
  // wait.
  json Answer(int id) {
    while (auto line = engine_->ReadStdoutLine(20s)) {
      json j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.contains("id") && j["id"] == id) return j;
    }
    // Reached when no further line came in time. The engine's stderr goes into the failure, as it
    // is often the only trace of why the process fell silent.
    ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine_->Stderr();
    return json::object();
  }

  // Declared before engine_ and so destroyed after it: the home folder object outlives the process
  // object that was started with its path.
  TempDir home_;
  int next_id_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

// Keeps the order of the list, so tests can check sorting as well as membership. It wants a
// successful list result: operator[] on a const object does not add a missing key, so "items" has
// to be there.
std::vector<std::string> Ids(const json& list_result) {
  std::vector<std::string> out;
  for (const auto& item : list_result["items"]) out.push_back(item["id"]);
  return out;
}

// An id and one named step are all a lesson file needs to load; title, skills and instruction can
// be left out.
std::string Minimal(const std::string& id) { return "id: " + id + "\nsteps:\n  - name: only\n"; }

// The two good files are written in the order b, a, and one ends in upper-case .YML, so the
// expected list shows both that the ending is matched without regard to case and that the result
// is in id order.
TEST(EducationStartUp, LessonsFolderTakesOnlyYamlFiles) {
  TempDir dir, state;
  std::ofstream(dir.path() + "/b.yaml") << Minimal("b_lesson");
  std::ofstream(dir.path() + "/a.YML") << Minimal("a_lesson");
  // The text is broken YAML: if the folder reader looked at files with other endings, start-up
  // would fail here and not just list one lesson more.
  std::ofstream(dir.path() + "/notes.txt") << "id: [broken";
  fs::create_directory(dir.path() + "/nested");
  // A valid lesson one level down. Its absence from the list shows that the reader does not go
  // into subfolders.
  std::ofstream(dir.path() + "/nested/c.yaml") << Minimal("c_lesson");
  McpEngine engine("strudel", dir.path(), state.path() + "/state.db");
  auto [list, err] = engine.Call("list_lessons");
  EXPECT_FALSE(err);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a_lesson", "b_lesson"}));
  // The folder stands without quotes in this log line. The test below, whose folder name has a
  // space in it, expects the same field in quotes.
  EXPECT_NE(engine.process().Stderr().find("msg=\"Loaded lessons from directory\" dir=" + dir.path()),
            std::string::npos);
}

// An MCP host passes "-lessons ~/x" to the engine as written, with no shell to expand it:
// "~" is the home folder there too.
TEST(EducationStartUp, ALessonsFolderNamedFromHomeIsFound) {
  TempDir home;
  // The space in the name is part of the test: the value has to pass as one argument and the log
  // has to quote it.
  fs::create_directory(home.path() + "/my lessons");
  std::ofstream(home.path() + "/my lessons/a.yaml") << Minimal("home_lesson");
  // Started directly and not through McpEngine, which would set a HOME of its own; here HOME must
  // be the very folder that "~" should stand for.
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-mcp", "-daw", "strudel", "-db", home.path() + "/state.db", "-lessons", "~/my lessons"},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Starting MCP server on stdio")) << engine.Stderr();
  EXPECT_NE(engine.Stderr().find("msg=\"Loaded lessons from directory\" dir=\"" + home.path() + "/my lessons\""),
            std::string::npos)
      << engine.Stderr();
  // The end of standard input is what ends an engine in MCP mode. It has to leave with status 0,
  // even though no handshake was made.
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(10s), 0);
}

TEST(EducationStartUp, AFileWithoutIdStopsStartUp) {
  TempDir dir, home;
  std::ofstream(dir.path() + "/a.yaml") << Minimal("fine");
  // The good file comes first in name order, so the test also shows that one bad file stops the
  // whole start-up: it is neither skipped nor outvoted by the lessons that did load.
  std::ofstream(dir.path() + "/z.yaml") << "title: No id here\nsteps:\n  - name: one\n";
  ChildProcess engine(VELARION_GO_BINARY, {"-daw", "strudel", "-port", "0", "-lessons", dir.path()},
                      {{"HOME", home.path()}});
  // The exit is awaited before stderr is read, so the text searched below holds everything the
  // process wrote.
  EXPECT_EQ(engine.Wait(10s), 1);
  std::string err = engine.Stderr();
  EXPECT_NE(err.find("level=ERROR msg=\"Failed to load lessons from directory\""), std::string::npos) << err;
  EXPECT_NE(err.find("lesson file z.yaml has no id field"), std::string::npos) << err;
}

// Files that would be read wrongly, or whose aliases expand past any memory, stop start-up
// like any bad file: status 1, naming the file and the line.
TEST(EducationStartUp, HostileFilesStopStartUp) {
  std::string bomb = "id: bomb\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The comma goes before every alias but the first; level 1 thus reads "l1: &l1 [*l0, *l0,
    // ...]" with ten entries.
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *l" : "*l") + std::to_string(level - 1);
    bomb += "]\n";
  }
  // The last level is also used as a tool argument, so without the limit the expansion would end
  // up in a recipe call.
  bomb += "steps:\n  - name: a\n    recipe:\n      calls:\n        - tool: play\n          arguments: {x: *l9}\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bomb, "parsing lesson file z.yaml: line 6: more than 100000 nodes"},
      {"id: z\nid: again\nsteps:\n  - name: one\n", "parsing lesson file z.yaml: line 2: key "},
  };
  for (const auto& [text, error] : cases) {
    // Fresh folders for each case, so the file of one case is not there when the next engine
    // starts.
    TempDir dir, home;
    std::ofstream(dir.path() + "/a.yaml") << Minimal("fine");
    std::ofstream(dir.path() + "/z.yaml") << text;
    ChildProcess engine(VELARION_GO_BINARY, {"-daw", "strudel", "-port", "0", "-lessons", dir.path()},
                        {{"HOME", home.path()}});
    EXPECT_EQ(engine.Wait(10s), 1);
    std::string err = engine.Stderr();
    EXPECT_NE(err.find("level=ERROR msg=\"Failed to load lessons from directory\""), std::string::npos) << err;
    EXPECT_NE(err.find(error), std::string::npos) << err;
  }
}

// The state file does not exist before this engine starts, so these are the values the engine
// gives a learner with nothing recorded.
TEST(EducationTools, FreshStoreProgress) {
  TempDir state;
  McpEngine engine("strudel", kLessons, state.path() + "/state.db");
  auto [progress, err] = engine.Call("get_progress");
  EXPECT_FALSE(err);
  // The ten skills the fixture lessons offered on Strudel teach, not the whole skill map.
  EXPECT_EQ(progress["skills_total"], 10);
  EXPECT_EQ(progress["skills_completed"], 0);
  // A new learner is pointed at the entry skills, named in Strudel's terms.
  EXPECT_EQ(progress["next_skills"], json::parse(R"([{"id":"daw_orientation","name":"Strudel Orientation"},
                                                      {"id":"volume_basics","name":"Volume Fundamentals"}])"));
}

// Starts FL Studio with MIDI ports that do not exist, so no link ever reaches a fixed port
// of another test; the education tools need no DAW.
TEST(FixedPortsEducation, FLStudioStartsItsVariantAndRecordsTheDay) {
  TempDir state;
  // The path is kept outside the block below: the rows are read after the engine object is gone,
  // with no process of this test still writing to the file.
  const std::string db = state.path() + "/state.db";
  {
    McpEngine engine("flstudio", kLessons, db,
                     {{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", "Other=127.0.0.1:1"}});
    // The request names the base lesson and the answer carries first_beat_fl. The engine picks the
    // DAW's variant itself, so a caller need not know that variants exist.
    auto [start, err] = engine.Call("start_lesson", {{"lesson_id", "first_beat"}});
    ASSERT_FALSE(err) << start;
    // The whole answer is compared, so a field that is added, dropped or renamed fails the test.
    // The order of object keys does not matter to the comparison; the order of array entries does.
    EXPECT_EQ(start, json::parse(R"({
      "lesson_id": "first_beat_fl", "lesson_title": "Your First Beat", "step_number": 1, "total_steps": 2,
      "step_name": "Set the tempo", "step_instruction": "Set the tempo to 120 BPM.\n",
      "step_explanation": "Tempo sets the speed of the song.", "tool_suggestions": ["set_tempo"],
      "step_names": ["Set the tempo", "Make it yours"], "view_hint": "session",
      "listen_prompt": "Listen to the metronome.", "execution_mode": "batch",
      "recipe": {"calls": [{"tool": "set_tempo", "arguments": {"bpm": 120}},
                           {"tool": "get_step_grid", "arguments": {"channel": 0}, "store_result": "grid",
                            "extract_field": "data.steps"}],
                 "explanation_text": "The tempo is now **120 BPM**."}})"));
    auto [lessons, list_err] = engine.Call("list_lessons");
    auto ids = Ids(lessons);
    // The list shows the variant in place of the base lesson; both at once would offer the same
    // lesson twice.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "first_beat_fl"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "first_beat"), ids.end());
    auto [missing, missing_err] = engine.Call("start_lesson", {{"lesson_id", "nope"}});
    EXPECT_TRUE(missing_err);
    EXPECT_EQ(missing, "Failed to start lesson: unknown lesson: nope");
  }
  // The stored step counts from zero while the answers count from one: step_number 1 above is kept
  // as "0". The key holds the variant's id, not the one asked for.
  EXPECT_EQ(Rows(db, "SELECT value FROM kv WHERE key = 'education:lesson_step:first_beat_fl'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows(db, "SELECT value FROM kv WHERE key = 'education:practice_dates'"),
            std::vector<std::string>{"[\"" + LocalDay(0) + "\"]"});
}

// A learner on each DAW, on a fresh database, takes the first lesson the interface's
// course lists offer, finishes it (over MCP, on the same database) and goes on until none is
// left: every lesson every course lists is then finished, each course's card counts its
// rows, and the recommendations never name a lesson or skill the DAW is not offered.
TEST(FixedPortsLessonPaths, EveryListedLessonCanBeReachedAndFinished) {
  const std::map<std::string, std::string> fl_midi = {{"VELARION_MIDI_BACKEND", "loopback"},
                                                      {"VELARION_MIDI_LOOPBACK", "Other=127.0.0.1:1"}};
  for (const std::string daw : {"strudel", "reaper", "ableton", "flstudio"}) {
    // The same assertions run for four DAWs; the trace puts the DAW's name into each failure
    // message.
    SCOPED_TRACE(daw);
    TempDir home;
    const std::string db = home.path() + "/state.db";
    auto env = daw == "flstudio" ? fl_midi : std::map<std::string, std::string>{};
    // An empty lessons name makes this engine, like the WebSocket one below, use the lessons it
    // has without a folder. Both get the same state file, and that file is the only way progress
    // made over MCP reaches the course lists read over the WebSocket.
    McpEngine mcp(daw, "", db, env);
    // Set only after McpEngine took its copy of the map, so the two engines share the database but
    // not the home folder.
    env["HOME"] = home.path();
    const int port = FreePort();
    ChildProcess ws(VELARION_GO_BINARY, {"-daw", daw, "-port", std::to_string(port), "-db", db}, env);
    ASSERT_TRUE(ws.WaitForStderr("Velarion server ready")) << ws.Stderr();
    WsClient client(port);
    // Asks anew at each call instead of keeping a list, since every finished lesson changes what
    // the courses show as available and completed.
    auto courses = [&] {
      client.SendJson({{"type", "get_education_state"}});
      auto state = client.ReadType("education_state");
      return state ? (*state)["courses"] : json::array();
    };
    auto lessons_of = [&](const json& course) {
      client.SendJson({{"type", "get_course_lessons"}, {"course_id", course["id"]}});
      auto listed = client.ReadType("course_lessons");
      return listed ? (*listed)["lessons"] : json::array();
    };

    auto [progress, progress_err] = mcp.Call("get_progress");
    ASSERT_FALSE(progress_err) << progress;
    // A new learner is pointed at the entry skills.
    EXPECT_EQ(progress["next_skills"][0]["id"], "daw_orientation") << progress;
    // The ids MCP offers, gathered once before anything is finished. The doctor's suggestions and
    // the rows of the courses are both checked against this set.
    std::set<std::string> offered;
    // Call returns a temporary pair. Its list is copied into a named value because a range loop
    // directly over a member of the temporary would not keep the pair alive.
    const json listed = mcp.Call("list_lessons").first;
    for (const auto& l : listed["items"]) offered.insert(l["id"].get<std::string>());

    std::vector<std::string> finished;
    // One lesson is finished per round. The limit ends the test if a lesson keeps coming back as
    // unfinished, where an open loop would run for ever.
    for (int round = 0; round < 60; ++round) {
      std::string next;
      for (const auto& course : courses()) {
        for (const auto& l : lessons_of(course)) {
          // The first row that is available and not completed wins, in course order and then
          // lesson order; once next is filled, later rows leave it alone.
          if (next.empty() && l["available"] == true && l["completed"] == false) next = l["id"];
        }
      }
      if (next.empty()) break;
      // With no DAW on the other end only Strudel can be read; elsewhere the doctor says it
      // could not read the DAW and suggests nothing.
      auto [doctor, doctor_err] = mcp.Call("session_doctor");
      ASSERT_TRUE(!doctor_err || daw != "strudel") << doctor;
      std::set<std::string> suggested;
      // When the doctor reports an error its answer is text with no suggestions to index, so an
      // empty list stands in for them.
      for (const auto& id : doctor_err ? json::array() : doctor["suggested_lessons"]) {
        EXPECT_TRUE(offered.count(id.get<std::string>())) << id << " suggested, not offered";
        // insert reports false when the id is already in the set, which is how a repeated
        // suggestion is noticed.
        EXPECT_TRUE(suggested.insert(id.get<std::string>()).second) << id << " suggested twice";
      }
      auto [started, start_err] = mcp.Call("start_lesson", {{"lesson_id", next}});
      ASSERT_FALSE(start_err) << next << ": " << started;
      bool done = false;
      // A lesson of n steps takes n calls after the start: n - 1 move on and the last one answers
      // with done. Forty calls therefore cover lessons of up to forty steps and bound one that
      // never ends.
      for (int step = 0; step < 40 && !done; ++step) {
        auto [advanced, err] = mcp.Call("next_step", {{"lesson_id", next}, {"force", true}});
        ASSERT_FALSE(err) << next << ": " << advanced;
        done = advanced["done"] == true;
        // The celebration names the skill as the DAW's course does.
        if (done && next == "getting_started_strudel") {
          EXPECT_EQ(advanced["skills_earned"],
                    json::parse(R"([{"id":"daw_orientation","name":"Strudel Orientation"}])"));
        }
      }
      ASSERT_TRUE(done) << next;
      finished.push_back(next);
    }
    // The lists are read once more after the last lesson, so the counts on the cards and the rows
    // below them come from the same finished state.
    for (const auto& course : courses()) {
      auto shown = lessons_of(course);
      EXPECT_EQ(course["lessons_total"], shown.size()) << course["id"];
      EXPECT_EQ(course["lessons_completed"], course["lessons_total"]) << course["id"];
      for (size_t i = 0; i < shown.size(); ++i) {
        const auto& l = shown[i];
        // Positions count from one and follow the order shown: the row at index 0 must say 1.
        EXPECT_EQ(l["position"], i + 1) << l["id"];
        EXPECT_EQ(l["available"], true) << l["id"];
        EXPECT_EQ(l["completed"], true) << l["id"];
        EXPECT_TRUE(offered.count(l["id"].get<std::string>())) << l["id"] << " listed, not offered over MCP";
      }
    }
    // What is still recommended is taught by an offered lesson not yet finished (outside the
    // courses shown, such as the beta course's).
    auto [last, last_err] = mcp.Call("get_progress");
    // Read after the walk, since the test needs the completed flags as they are now; the earlier
    // list still has them from the start.
    const json left = mcp.Call("list_lessons").first;
    for (const auto& skill : last["next_skills"]) {
      bool taught = false;
      for (const auto& l : left["items"]) {
        // A skill counts as taught as soon as one unfinished lesson lists it. The value only ever
        // turns from false to true, so later lessons cannot undo a match.
        for (const auto& s : l["skills_taught"]) taught = taught || (s == skill["id"] && l["completed"] == false);
      }
      EXPECT_TRUE(taught) << skill << " recommended, no lesson left teaches it";
    }
    EXPECT_FALSE(finished.empty());
  }
}

// A lesson the DAW is not offered is refused alike on the interface's path and the model's.
TEST(FixedPortsLessonPaths, ALessonNotOfferedIsRefusedOnEveryPath) {
  const std::map<std::string, std::string> fl_midi = {{"VELARION_MIDI_BACKEND", "loopback"},
                                                      {"VELARION_MIDI_LOOPBACK", "Other=127.0.0.1:1"}};
  // The text both paths must agree on. The WebSocket sends it bare, while the MCP tool puts
  // "Failed to start lesson: " in front.
  const std::string want =
      "lesson bass_melody is not offered on this DAW: its steps create tracks, clips or devices, which the FL Studio "
      "link cannot do";
  TempDir home;
  const std::string db = home.path() + "/state.db";
  McpEngine mcp("flstudio", "", db, fl_midi);
  auto [started, err] = mcp.Call("start_lesson", {{"lesson_id", "bass_melody"}});
  EXPECT_TRUE(err);
  EXPECT_EQ(started, "Failed to start lesson: " + want);
  auto env = fl_midi;
  // Goes into a copy of the MIDI settings, because the shared map is const. This engine uses the
  // folder that also holds the database.
  env["HOME"] = home.path();
  const int port = FreePort();
  ChildProcess ws(VELARION_GO_BINARY, {"-daw", "flstudio", "-port", std::to_string(port), "-db", db}, env);
  ASSERT_TRUE(ws.WaitForStderr("Velarion server ready")) << ws.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "bass_melody"}});
  auto refused = client.ReadType("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], want);
}

// On Live the engine binds the VST bridge's fixed port 9884: it takes turns on those ports.
TEST(FixedPortsEducationTools, WalkingALessonToTheEndEarnsItsSkill) {
  TempDir state;
  McpEngine engine("ableton", kLessons, state.path() + "/state.db");
  // The second half of the pair is the error flag, so the test stops here if the lesson did not
  // start.
  ASSERT_FALSE(engine.Call("start_lesson", {{"lesson_id", "getting_started"}}).second);
  // Starting put the learner on step 1, and each call answers with the step it has just reached,
  // so two calls give 2 and 3 of three.
  for (int step = 2; step <= 3; ++step) {
    auto [next, err] = engine.Call("next_step", {{"lesson_id", "getting_started"}});
    ASSERT_FALSE(err) << next;
    EXPECT_EQ(next["step_number"], step);
    EXPECT_EQ(next["done"], false);
  }
  // The third call goes past the last step. That completes the lesson: done turns true,
  // step_number falls back to 0 and the earned skills are named.
  auto [done, err] = engine.Call("next_step", {{"lesson_id", "getting_started"}, {"step_recap", "Looked around"}});
  ASSERT_FALSE(err) << done;
  EXPECT_EQ(done, json::parse(R"({"lesson_id":"getting_started","step_number":0,"total_steps":3,"done":true,
                                  "skills_earned":[{"id":"daw_orientation","name":"DAW Orientation"}]})"));
  // Over MCP a completed lesson is refused and not started afresh, and the message uses the title
  // where other refusals use the id.
  auto [again, again_err] = engine.Call("start_lesson", {{"lesson_id", "getting_started"}});
  EXPECT_TRUE(again_err);
  EXPECT_EQ(again, "Failed to start lesson: lesson 'Getting Started' already completed");
  auto [progress, p_err] = engine.Call("get_progress");
  EXPECT_EQ(progress["completed_skill_ids"], json({"daw_orientation"}));
  EXPECT_EQ(progress["completed_lesson_ids"], json({"getting_started"}));
  EXPECT_EQ(progress["streak"], 1);
  auto [lessons, l_err] = engine.Call("list_lessons");
  for (const auto& l : lessons["items"]) {
    // Finishing the first lesson must unlock this one. On a fresh store only one lesson of the mvp
    // course is available, as the education state test further down shows.
    if (l["id"] == "first_beat") {
      EXPECT_EQ(l["available"], true);
    }
    if (l["id"] == "getting_started") {
      // The step is counted from zero, so a lesson of three steps uses 0 to 2 while it runs, and 3
      // marks the place after its last step.
      EXPECT_EQ(l["current_step"], 3);
    }
  }
}

TEST(EducationTools, StreaksFromStoredDays) {
  // Days are offsets from today, 0 for today and -1 for yesterday, so the cases do not depend on
  // when the test runs.
  struct Case {
    std::vector<int> days;
    int streak;
  };
  // Days count back without a gap. With 0, -1, -2 and -4 the missing -3 ends the streak at 3. A
  // run whose last day is yesterday still counts, so -1 and -2 give 2. If neither today nor
  // yesterday is there, the streak is 0, however long the older run was.
  const std::vector<Case> cases = {
      {{0, -1, -2}, 3},
      {{0, -1, -2, -4}, 3},
      {{-1, -2}, 2},
      {{-2, -3, -4}, 0},
  };
  for (const auto& c : cases) {
    TempDir state;
    const std::string db = state.path() + "/state.db";
    {
      // A first run creates the schema; the days are then written as a previous run left them.
      McpEngine first("strudel", kLessons, db);
      first.Call("get_progress");
    }
    json dates = json::array();
    for (int d : c.days) dates.push_back(LocalDay(d));
    // The array is put into the SQL text as it is. JSON puts its strings in double quotes and the
    // dates hold only digits and dashes, so nothing in it can end the single-quoted literal.
    // REPLACE covers the case that the first run already stored a value under this key.
    Exec(db, "INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('education:practice_dates', '" + dates.dump() +
                 "', 0)");
    // A second engine is started because the point is what it reads from the file, not what a
    // running one has in memory.
    McpEngine engine("strudel", kLessons, db);
    auto [progress, err] = engine.Call("get_progress");
    EXPECT_EQ(progress["streak"], c.streak) << dates;
  }
}

TEST(EducationTools, StrudelListsItsVariantsInIdOrder) {
  TempDir state;
  McpEngine engine("strudel", kLessons, state.path() + "/state.db");
  auto [course, err] = engine.Call("get_course_lessons", {{"course_id", "mvp"}});
  ASSERT_FALSE(err) << course;
  // The lessons the interface lists for Strudel: its own variants and the base lessons it can
  // run (the mix with gain and pan among them), never a base lesson it has a variant of.
  EXPECT_EQ(Ids(course), (std::vector<std::string>{"arrangement_101", "bass_melody_strudel", "first_beat_strudel",
                                                   "first_mix", "getting_started_strudel", "sound_design_intro"}));
  // Without a course the list is wider: it also has the fixture lessons that the mvp course does
  // not show, such as recipe_tour and tempo_once.
  auto [all, all_err] = engine.Call("list_lessons");
  EXPECT_EQ(Ids(all),
            (std::vector<std::string>{"arrangement_101", "bass_melody_strudel", "first_beat_strudel", "first_mix",
                                      "getting_started_strudel", "one_step_tour", "recipe_tour", "sound_design_intro",
                                      "tempo_once", "track_builder", "wrong_kind_tour"}));
  auto [unknown, unknown_err] = engine.Call("get_course_lessons", {{"course_id", "cooking"}});
  EXPECT_TRUE(unknown_err);
  EXPECT_EQ(unknown, "Failed to get course lessons: unknown course: cooking");
  // The answer is a plain sentence, not JSON, so it arrives as a string. The choice itself is then
  // checked through get_progress.
  auto [selected, s_err] = engine.Call("select_course", {{"course_id", "mixing"}});
  EXPECT_EQ(selected, "Active course set to \"mixing\"");
  EXPECT_EQ(engine.Call("get_progress").first["active_course"], "mixing");
}

TEST(EducationChat, ModelStartsALessonThatEndsInTheSameTurn) {
  TempDir home;
  FakeModelServer model;
  const std::string db = home.path() + "/state.db";
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "strudel", "-port", std::to_string(port), "-db", db, "-lessons", kLessons},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
  WsClient client(port);
  // The proxy address points the engine at the fake model, so every model request of this test is
  // answered by the script below.
  client.SendJson({{"type", "set_auth_token"}, {"token", "T0K"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));

  // The queued replies are used up in order, one per request. The first makes the model call
  // start_lesson; the second is the text it writes once the tool result has gone back.
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_1", "start_lesson"),
                                    sse::InputJsonDelta(0, R"({"lesson_id":"one_step_tour"})"), sse::BlockStop(0),
                                    sse::MessageDelta("tool_use"), sse::MessageStop()}));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Look around."),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  client.SendJson({{"type", "chat"}, {"content", "teach me"}});
  std::vector<json> frames;
  std::string turn;
  while (auto m = client.ReadJson(10s)) {
    frames.push_back(Unstamped(*m, turn));
    // chat_end closes the whole turn, tool round included, so everything collected up to it
    // belongs to the one chat message.
    if ((*m)["type"] == "chat_end") break;
  }
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f["type"]);
  // Each of the two model rounds opens with chat_start, but the turn has a single chat_end. The
  // lesson's only step is taught in the second round, so lesson_complete comes before the turn
  // closes.
  EXPECT_EQ(types, (std::vector<std::string>{"chat_start", "tool_use_start", "tool_result", "lesson_started",
                                             "chat_start", "chat_chunk", "lesson_complete", "chat_end"}));
  // The checks below index frames 3 and 6, so a different count has to stop the test here.
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[3], json::parse(R"({"type":"lesson_started","lesson_id":"one_step_tour",
                                       "lesson_title":"One-Step Tour","total_steps":1,"step_names":["Look around"]})"));
  EXPECT_EQ(frames[6], json::parse(R"({"type":"lesson_complete","lesson_id":"one_step_tour",
                                       "skills_earned":[{"id":"daw_orientation","name":"Strudel Orientation"}]})"));

  // The second round taught the step: its prompt carried the lesson.
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string system = requests[1].Json()["system"][0]["text"];
  EXPECT_NE(system.find("ACTIVE LESSON: One-Step Tour"), std::string::npos);

  // Shutting down first lets the engine finish its call log, which is written behind the replies.
  // The rows can then be read once, with no polling.
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  // The model asked only for start_lesson. The other two calls are the engine's own: it opens the
  // step's view and, after the final step, advances the lesson with a recap of its own.
  EXPECT_EQ(
      Rows(db, "SELECT tool_name || ' ' || args_json FROM tool_calls ORDER BY id"),
      (std::vector<std::string>{"start_lesson {\"lesson_id\":\"one_step_tour\"}", "ensure_view {\"view\":\"mixer\"}",
                                "next_step {\"lesson_id\":\"one_step_tour\",\"step_recap\":\"Auto-completed by "
                                "system after final step.\"}"}));
  EXPECT_EQ(Rows(db, "SELECT value FROM kv WHERE key = 'education:completed_lessons'"),
            std::vector<std::string>{"[\"one_step_tour\"]"});
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// The engine in WebSocket mode with the fixture lessons, and one client.
class LessonMessages : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a fresh engine, database and port. No provider is set
  // up here: a test that wants the model to answer sends set_auth_token itself, and the others see
  // how lessons run without one.
  void SetUp() override {
    db_ = home_.path() + "/state.db";
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_), "-db", db_, "-lessons", kLessons},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
    client_ = std::make_unique<WsClient>(port_);
  }

  // The frames up to the first of type `last`, chat frames unstamped; each step's work is a
  // turn of its own, so the turns are only checked to be named.
  std::vector<json> Until(const std::string& last) {
    // Ends at the named frame or when ten seconds pass without one. In the second case the list is
    // simply shorter, so callers compare the types or look at the last frame before they trust the
    // rest.
    std::vector<json> frames;
    while (auto m = client_->ReadJson(10s)) {
      // A new string for every frame, so a turn name is not carried from one frame to the next.
      std::string turn;
      frames.push_back(Unstamped(*m, turn));
      if ((*m)["type"] == last) break;
    }
    return frames;
  }
  static std::vector<std::string> Types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }

  // Destruction runs from the bottom up: the client goes first, then the engine, and the folder
  // with the database last.
  TempDir home_;
  std::string db_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
};

TEST_F(LessonMessages, EducationStateListsCoursesForTheDAW) {
  client_->SendJson({{"type", "get_education_state"}});
  auto state = client_->ReadType("education_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["available"], true);
  EXPECT_TRUE((*state)["active_lesson"].is_null());
  EXPECT_EQ((*state)["progress"]["skills_total"], 10);
  const auto& courses = (*state)["courses"];
  ASSERT_EQ(courses.size(), 4u);
  EXPECT_EQ(courses[0]["id"], "mvp");
  // The course names base lessons by their base ids, while its rows below show what the learner
  // really gets: the second entry here is first_beat and the second row is first_beat_strudel.
  EXPECT_EQ(courses[0]["lesson_ids"], json({"getting_started", "first_beat", "bass_melody", "first_mix",
                                            "sound_design_intro", "arrangement_101"}));
  EXPECT_EQ(courses[0]["lessons_total"], 6);
  // On a fresh store one lesson is open and the other five wait for what comes before them.
  EXPECT_EQ(courses[0]["lessons_available"], 1);

  client_->SendJson({{"type", "get_course_lessons"}, {"course_id", "mvp"}});
  auto lessons = client_->ReadType("course_lessons");
  ASSERT_TRUE(lessons);
  EXPECT_EQ((*lessons)["lessons"][1]["id"], "first_beat_strudel");
  EXPECT_EQ((*lessons)["lessons"][1]["position"], 2);
  // A lesson never started has -1; 0 would mean that it was started and stands on its first step.
  EXPECT_EQ((*lessons)["lessons"][1]["current_step"], -1);
  // The base mixing lesson, listed for Strudel, names no faders.
  EXPECT_EQ((*lessons)["lessons"][3]["id"], "first_mix");
  EXPECT_EQ((*lessons)["lessons"][3]["description"],
            "Balance drums, bass and melody with gain and pan so every part is heard and the mix stays clear of "
            "clipping.");

  client_->SendJson({{"type", "select_course"}, {"course_id", "cooking"}});
  // Read gives the raw text, so these two checks fix the exact wire form as well, with the keys in
  // alphabetical order.
  EXPECT_EQ(client_->Read().value_or(""), R"({"message":"unknown course: cooking","type":"error"})");
  client_->SendJson({{"type", "select_course"}, {"course_id", "mixing"}});
  EXPECT_EQ(client_->Read().value_or(""), R"({"course_id":"mixing","type":"course_selected"})");

  FakeModelServer model;
  // The same message that sets the provider also switches the beta lessons on, which adds a fifth
  // course to the four counted above.
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}, {"beta_lessons", true}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  client_->SendJson({{"type", "get_education_state"}});
  auto beta = client_->ReadType("education_state");
  ASSERT_TRUE(beta);
  EXPECT_EQ((*beta)["courses"].size(), 5u);
  EXPECT_EQ((*beta)["courses"][2]["active"], true);
}

TEST_F(LessonMessages, MalformedPayloads) {
  // The first three have a field of the wrong type: a number for an id, a string for a flag, a
  // string for a step number. The last two are well formed and are refused because of the lesson
  // they name, in the lesson engine's own words.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "lesson_start"}, {"lesson_id", 5}}, "Invalid lesson_start payload"},
      {{{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}, {"skip", "yes"}}, "Invalid lesson_advance payload"},
      {{{"type", "goto_step"}, {"lesson_id", "recipe_tour"}, {"step_number", "2"}}, "Invalid goto_step payload"},
      {{{"type", "lesson_start"}, {"lesson_id", "nope"}}, "unknown lesson: nope"},
      {{{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}},
       "lesson 'recipe_tour' hasn't been started; use StartLesson first"},
  };
  for (const auto& [frame, message] : cases) {
    client_->SendJson(frame);
    // If nothing arrives, null is compared and the check fails with the frame printed, where
    // taking the value of an empty optional would be undefined. All cases share one connection, so
    // a refused message must leave it usable.
    EXPECT_EQ(client_->ReadJson().value_or(json()), json({{"type", "error"}, {"message", message}})) << frame;
  }
}

TEST_F(LessonMessages, ARefusedRecipeCallNamesItsStep) {
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "wrong_kind_tour"}});
  auto frames = Until("lesson_recipe_error");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), json::parse(R"({"type":"lesson_recipe_error","lesson_id":"wrong_kind_tour","step_number":1,
      "message":"step \"Journal in words\": Tool \"production_journal\": hours must be a number, got the string \"two\"",
      "can_retry":true})"));
}

TEST_F(LessonMessages, StepsRunTheirRecipesWithoutAProvider) {
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "recipe_tour"}});
  auto frames = Until("lesson_step_ready");
  // Both recipe calls show as a start and a result. The chat frames after them have no chunk
  // between them, as there is no provider to write a text, and the step still becomes ready.
  EXPECT_EQ(Types(frames),
            (std::vector<std::string>{"lesson_started", "tool_use_start", "tool_result", "tool_use_start",
                                      "tool_result", "chat_start", "chat_end", "lesson_step_ready"}));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0], json::parse(R"({"type":"lesson_started","lesson_id":"recipe_tour","lesson_title":"Recipe Tour",
      "total_steps":3,"step_number":1,"explore":false,
      "step_names":["Count the skills","Your turn","Broken on purpose"]})"));
  EXPECT_EQ(frames[7], json::parse(R"({"type":"lesson_step_ready","lesson_id":"recipe_tour","step_number":1,
      "total_steps":3,"step_name":"Count the skills and keep the number.","explore":false})"));

  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}});
  // An explore step announces itself ready before its chat frames, the reverse of step 1, so the
  // wait has to go on to chat_end to take in all four.
  frames = Until("chat_end");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"lesson_step", "lesson_step_ready", "chat_start", "chat_end"}));
  EXPECT_EQ(frames[0]["explore"], true);
  EXPECT_EQ(frames[1]["explore"], true);

  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}});
  frames = Until("lesson_recipe_error");
  // The deterministic retry runs only the call that failed: list_courses went through.
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"lesson_step", "tool_result", "tool_use_start", "tool_result",
                                                     "tool_result", "lesson_recovery_start", "lesson_recipe_error"}));
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[1]["result"]["message"], "Skipped: a previous step failed to produce a required value");
  EXPECT_EQ(frames[4]["result"]["message"], "Skipped: a previous step failed to produce a required value");
  // Without a provider the model cannot repair the step: the learner is offered a retry.
  EXPECT_EQ(frames[6], json::parse(R"({"type":"lesson_recipe_error","lesson_id":"recipe_tour","step_number":3,
      "message":"step \"Broken on purpose\": Skipped: unresolved variable from failed step","can_retry":true})"));

  // Going back only moves the marker: no tool frame follows, so the recipe of step 1 is not run a
  // second time.
  client_->SendJson({{"type", "goto_step"}, {"lesson_id", "recipe_tour"}, {"step_number", 1}});
  frames = Until("education_state");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"lesson_step", "education_state"}));
  EXPECT_EQ(frames[0], json::parse(R"({"type":"lesson_step","lesson_id":"recipe_tour","step_number":1,
      "total_steps":3,"step_name":"Count the skills","goto":true})"));
  EXPECT_EQ(frames[1]["active_lesson"], json::parse(R"({"lesson_id":"recipe_tour","title":"Recipe Tour","step":1,
      "total":3,"step_names":["Count the skills","Your turn","Broken on purpose"]})"));
  // The learner now stands on step 1, so step 2 counts as a jump ahead even though it was reached
  // before.
  client_->SendJson({{"type", "goto_step"}, {"lesson_id", "recipe_tour"}, {"step_number", 2}});
  EXPECT_EQ(client_->ReadJson().value_or(json()),
            json({{"type", "error"}, {"message", "use NextStep to advance forward"}}));
  // The ends of the 64-bit range name no step; the answer carries the number as sent.
  for (const std::string number : {"9223372036854775808", "-9223372036854775808", "18446744073709551615"}) {
    // Sent as raw text so that the digits go out exactly as written. The first number is one more
    // than a signed 64-bit value can hold, the second is the smallest signed value and the third
    // the largest unsigned one.
    client_->SendText(R"({"type":"goto_step","lesson_id":"recipe_tour","step_number":)" + number + "}");
    EXPECT_EQ(client_->ReadJson().value_or(json()),
              json({{"type", "error"}, {"message", "step " + number + " is out of range (1-3)"}}));
  }

  // The stored variable reached the next call as a number, tagged as a batch call.
  // The stored skills_total: the ten skills the fixture lessons offered on Strudel teach.
  const std::vector<std::string> journal = {"{\"hours\":10} batch"};
  EXPECT_EQ(RowsWritten(db_,
                        "SELECT args_json || ' ' || execution_mode FROM tool_calls WHERE tool_name = "
                        "'production_journal'",
                        journal),
            journal);

  client_->SendJson({{"type", "reset_progress"}});
  ASSERT_TRUE(client_->ReadType("education_state"));
  // The pattern takes in every key the education engine keeps, so the steps, completed lessons,
  // practice days and chosen course must all be gone by the time the answer arrives.
  EXPECT_TRUE(Rows(db_, "SELECT key FROM kv WHERE key LIKE 'education:%'").empty());
}

// A stopped teaching turn is no provider fault: nothing is retried, so nothing says so.
TEST_F(LessonMessages, StopDuringATeachingTurnSendsNoRetryNotice) {
  FakeModelServer model;
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  // Stopped while the model has not answered yet: the request itself is cut short.
  ScriptedReply silent = ScriptedReply::Hang();
  // Far longer than any wait in this test, so not even the head of the reply comes before the stop
  // does.
  silent.head_delay = std::chrono::minutes(5);
  model.Enqueue(silent);
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  auto frames = Until("chat_start");
  ASSERT_EQ(Types(frames).back(), "chat_start");
  // The stop must meet a request that is already on its way. Sent earlier, it could end the turn
  // before the model was asked, and the test would cover another path.
  ASSERT_TRUE(model.WaitForRequests(1)) << engine_->Stderr();
  client_->SendJson({{"type", "stop"}});
  ASSERT_TRUE(engine_->WaitForStderr("Lesson teaching turn stopped")) << engine_->Stderr();
  // Everything the turn sent is queued before that line; the pong comes after it.
  client_->SendJson({{"type", "ping"}});
  frames = Until("pong");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "pong");
  for (const auto& f : frames) EXPECT_NE(f["type"], "retry_notice") << json(frames).dump();
  // The model's side sees the connection dropped, so the request was really given up and not just
  // ignored. The single request counted next shows that nothing was sent again.
  EXPECT_TRUE(model.WaitForClientAborts(1));
  EXPECT_EQ(model.Requests().size(), 1u);
}

// The skills a finished lesson earns are named as the learner's DAW names them.
TEST(LessonComplete, NamesTheSkillsEarnedInTheDAWsTerms) {
  TempDir lessons, home;
  // The lesson teaches one skill and has one step with no recipe, so a single advance completes it
  // and the earned list has exactly one entry.
  std::ofstream(lessons.path() + "/kit.yaml") << "id: kit_tour\nskills_taught: [drum_racks]\nsteps:\n  - name: only\n";
  // The peer says yes to everything, so the engine has a REAPER to talk to and the test can look
  // at names alone.
  FakeLinePeer reaper(FakeLinePeer::AcceptEverythingReaper);
  const int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port),
                       "-db", home.path() + "/state.db", "-lessons", lessons.path()},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "kit_tour"}});
  ASSERT_TRUE(client.ReadType("lesson_step_ready", 10s)) << engine.Stderr();
  client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "kit_tour"}});
  auto complete = client.ReadType("lesson_complete", 10s);
  ASSERT_TRUE(complete) << engine.Stderr();
  // The id stays the general one and only the name changes with the DAW, so progress is kept under
  // the same id everywhere.
  EXPECT_EQ((*complete)["skills_earned"], json::parse(R"([{"id":"drum_racks","name":"Drum Kit Workflow"}])"));
}

TEST_F(LessonMessages, LastAdvanceCompletesAndATeachingRoundFollowsTheRecipe) {
  FakeModelServer model;
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Here is why."),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  auto frames = Until("lesson_step_ready");
  // With a provider the text sits between chat_start and chat_end, and the step is reported ready
  // only after the teaching round has closed.
  EXPECT_EQ(Types(frames),
            (std::vector<std::string>{"lesson_started", "chat_start", "chat_chunk", "chat_end", "lesson_step_ready"}));
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Teach this lesson step."), std::string::npos);

  // The lesson has a single step, so this advance completes it. No model reply is queued for it,
  // and the request count further down shows that none was asked for.
  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", "one_step_tour"}});
  frames = Until("education_state");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"lesson_complete", "education_state"}));
  // Strudel names the skill after itself, as its course does.
  EXPECT_EQ(frames[0]["skills_earned"], json::parse(R"([{"id":"daw_orientation","name":"Strudel Orientation"}])"));

  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Counted."),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "recipe_tour"}});
  frames = Until("lesson_step_ready");
  EXPECT_EQ(Types(frames).back(), "lesson_step_ready");
  requests = model.Requests();
  // One request for each of the two lesson starts. The second holds the recipe's summary, so the
  // model teaches from what the calls returned.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("[BATCH EXECUTION COMPLETE]"), std::string::npos);
  // The 10 is the skills_total that the first call stored and the second took as its argument; the
  // summary shows the value put in, not the variable's name.
  EXPECT_NE(requests[1].body.find("production_journal(hours=10): ok"), std::string::npos);
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// The first tempo change fails in REAPER, the second succeeds: the recipe runs once more as
// a whole and the teaching round reads the second run's summary.
TEST(LessonRecipeRetry, ASecondRunAfterAFailureIsTaught) {
  // The count is atomic because the peer's handler need not run on the test's own thread.
  std::atomic<int> tempo_calls{0};
  FakeLinePeer reaper([&](const std::string& line) {
    FakeLinePeer::Action a;
    // The order of the conditions matters: the counter moves only if the first two hold, so
    // session queries are not counted. The first real tempo command makes it 1 and gets the error;
    // the next makes it 2 and succeeds.
    if (line.find("tempo") != std::string::npos && line.find("get_session_info") == std::string::npos &&
        ++tempo_calls == 1) {
      a.replies = {R"({"status":"error","message":"tempo locked"})"};
    } else {
      // One reply serves every other command: it has the fields of a session query and is also a
      // plain ok for the tempo change.
      a.replies = {R"({"status":"ok","tempo":120,"daw_version":"7.0","track_count":0})"};
    }
    return a;
  });
  FakeModelServer model;
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port),
                       "-lessons", kLessons},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Tempo is speed."),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "tempo_once"}});
  std::vector<std::string> types;
  std::vector<json> results;
  while (auto m = client.ReadJson(20s)) {
    types.push_back((*m)["type"]);
    if ((*m)["type"] == "tool_result") results.push_back((*m)["result"]);
    if ((*m)["type"] == "lesson_step_ready") break;
  }
  // The recipe has one call, so the two pairs of tool frames are the failed run and the repeat. No
  // lesson_recovery_start comes between them: the model is not asked to repair anything when the
  // second run succeeds.
  EXPECT_EQ(types,
            (std::vector<std::string>{"lesson_started", "tool_use_start", "tool_result", "tool_use_start",
                                      "tool_result", "chat_start", "chat_chunk", "chat_end", "lesson_step_ready"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[1]["status"], "ok");
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string body = requests[0].Json()["messages"].dump();
  EXPECT_NE(body.find("[BATCH EXECUTION COMPLETE]"), std::string::npos);
  EXPECT_NE(body.find("- set_tempo(bpm=120): ok"), std::string::npos) << body;
  // The model must not hear of the failed first run, or it would explain an error that the learner
  // no longer has.
  EXPECT_EQ(body.find("tempo locked"), std::string::npos) << body;
}

// A lesson's teaching and explore turns on Strudel are offered only tools its link can
// carry out: a step that suggests automation and the arrangement keeps eval_pattern, and the
// explore step, which used to get every registered tool, gets no device or send tool.
TEST(LessonTurnTools, StrudelTurnsGetOnlyToolsStrudelCarriesOut) {
  TempDir lessons;
  // The raw string starts right after the bracket and its lines are not indented with the code,
  // because indentation has a meaning in YAML.
  std::ofstream(lessons.path() + "/patterned_tour.yaml") << R"(id: patterned_tour
title: "Patterned Tour"
description: Changes over time.
skills_taught: [automation]
estimated_minutes: 2
steps:
  - name: Sweep
    instruction: Sweep the filter.
    tool_suggestions: [eval_pattern, create_automation, get_arrangement_clips, set_track_send]
  - name: Play
    instruction: Try your own sweep.
    explore:
      creative_prompt: Make the filter move.
      hints: [Try sine]
)";
  FakeModelServer model;
  // One reply for each turn that asks the model: the teaching turn of the first step and the
  // explore turn of the second.
  for (int i = 0; i < 2; ++i) {
    model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Listen."),
                                      sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  }
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "strudel", "-port", std::to_string(port), "-lessons", lessons.path()},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "patterned_tour"}});
  // The first turn has to close before the advance is sent, so the requests arrive in a known
  // order: index 0 is the teaching turn and index 1 the explore turn.
  ASSERT_TRUE(client.ReadType("chat_end", 20s)) << engine.Stderr();
  client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "patterned_tour"}});
  ASSERT_TRUE(client.ReadType("chat_end", 20s)) << engine.Stderr();

  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const json body = requests[i].Json();
    std::set<std::string> offered;
    for (const auto& tool : body["tools"]) offered.insert(tool["name"].get<std::string>());
    SCOPED_TRACE(i == 0 ? "teaching turn" : "explore turn");
    EXPECT_TRUE(offered.count("eval_pattern"));
    // The first three are named in the step's own suggestions, so they show that a suggestion does
    // not get past the filter. The others are suggested nowhere and would come only from offering
    // the full set of tools.
    for (const char* refused : {"create_automation", "get_arrangement_clips", "set_track_send", "load_device",
                                "set_device_parameter", "quantize_notes", "transpose_notes"}) {
      EXPECT_FALSE(offered.count(refused)) << refused << " is offered";
    }
  }
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// The interface's link drops while a step's recipe waits on the DAW; it reconnects and
// resumes the lesson. The step goes on where it was: no call reaches the DAW twice.
TEST(LessonResume, AReconnectDuringARunningRecipeSendsEachCallOnce) {
  // Guards the two flags shared by the peer's handler and the test: holding says that the recipe's
  // call has reached the DAW, release lets its reply go out.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  FakeLinePeer reaper([&](const std::string& line) {
    FakeLinePeer::Action a;
    if (line.find("\"Drums\"") != std::string::npos) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // The wait gives up the lock, so the test can set release meanwhile. The predicate covers
      // early wake-ups and the case that release was set before the wait began.
      cv.wait(lock, [&] { return release; });
      a.replies = {R"({"status":"ok","index":0,"name":"Drums"})"};
    } else if (line.find("get_session_info") != std::string::npos) {
      a.replies = {R"({"status":"ok","tempo":120,"track_count":0})"};
    } else {
      a.replies = {R"({"status":"ok"})"};
    }
    return a;
  });
  // However the test ends, the held reply goes out so the peer can shut down.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } release_on_exit{mu, cv, release};
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port),
                       "-lessons", kLessons},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  // Held by pointer so that the link can be cut in the middle of the test.
  auto first = std::make_unique<WsClient>(port);
  first->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
  {
    std::unique_lock lock(mu);
    // From here on the recipe is known to be stuck in its first call, so the disconnect is certain
    // to fall inside a running step.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return holding; })) << engine.Stderr();
  }
  first.reset();
  // The engine must have noticed the loss before the second client comes, or the test would show
  // two clients at once and not a reconnect.
  ASSERT_TRUE(engine.WaitForStderr("Client disconnected", 10s));

  WsClient second(port);
  second.SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
  auto started = second.ReadType("lesson_started");
  ASSERT_TRUE(started) << engine.Stderr();
  EXPECT_EQ((*started)["step_number"], 1);
  {
    // Released only after the second client was told that the lesson is on step 1, so the resume
    // itself happens while the call is still open.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> types;
  while (auto m = second.ReadJson(20s)) {
    types.push_back((*m)["type"]);
    if ((*m)["type"] == "lesson_step_ready") break;
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "lesson_step_ready") << engine.Stderr();
  size_t creations = 0;
  // Counts what the DAW received over both connections; each matching line adds one. A recipe
  // started over by the resume would make it 2.
  for (const std::string& line : reaper.Lines()) creations += line.find("\"Drums\"") != std::string::npos;
  EXPECT_EQ(creations, 1u);
}

TEST_F(LessonMessages, StopEndsATeachingRoundWithNoFurtherFrames) {
  FakeModelServer model;
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  // No head delay is set here, unlike in the retry notice test, so the stop meets the hanging
  // reply as it comes by default.
  model.Enqueue(ScriptedReply::Hang());
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  auto frames = Until("chat_start");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"lesson_started", "chat_start"}));
  ASSERT_TRUE(model.WaitForRequests(1)) << engine_->Stderr();
  client_->SendJson({{"type", "stop"}});
  ASSERT_TRUE(engine_->WaitForStderr("Stopping active chat generation"));
  // The run gives up its model stream; nothing follows: no chat_end, no lesson_step_ready.
  ASSERT_TRUE(model.WaitForClientAborts(1));
  client_->SendJson({{"type", "ping"}});
  // The next raw frame has to be the pong itself. Any frame sent after the stop would be read in
  // its place and fail the comparison.
  EXPECT_EQ(client_->Read().value_or(""), R"({"type":"pong"})");
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// Goes through the tour up to the step that fails, leaves, and starts it again. The second start
// must go to step 3 with the value from step 1 still known and no call of step 1 repeated.
TEST_F(LessonMessages, PickedUpLaterTheStepsBuiltBeforeAreNotRunAgain) {
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "recipe_tour"}});
  Until("lesson_step_ready");
  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}});
  Until("chat_end");
  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", "recipe_tour"}});
  Until("lesson_recipe_error");
  client_->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client_->ReadType("education_state"));

  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "recipe_tour"}});
  auto frames = Until("lesson_recipe_error");
  auto types = Types(frames);
  // The next check copies the first two entries, so there have to be at least two.
  ASSERT_GE(types.size(), 2u);
  // Step 1's recipe ran to its end before the Leave: its value comes from the lesson's
  // record, and nothing of it is run again, so there is nothing to catch up.
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 2),
            (std::vector<std::string>{"lesson_started", "tool_result"}));
  EXPECT_EQ(frames[0]["step_number"], 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "lesson_catchup_start"), 0);
  EXPECT_EQ(types.back(), "lesson_recipe_error");
  // get_progress is the call of step 1 that stored the value. One row over both visits means that
  // the second start took the value from the record.
  EXPECT_EQ(RowsWritten(db_, "SELECT count(*) FROM tool_calls WHERE tool_name = 'get_progress'", {"1"}),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// A complete model round with one block of text and a normal end of turn, so a turn that receives
// it closes without a tool call.
ScriptedReply TextReply(const std::string& text) {
  return ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, text), sse::BlockStop(0),
                             sse::MessageDelta("end_turn"), sse::MessageStop()});
}

TEST_F(LessonMessages, AChatMessageOnAPendingBatchStepRunsItsRecipe) {
  FakeModelServer model;
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_1", "start_lesson"),
                                    sse::InputJsonDelta(0, R"({"lesson_id":"recipe_tour"})"), sse::BlockStop(0),
                                    sse::MessageDelta("tool_use"), sse::MessageStop()}));
  model.Enqueue(TextReply("Say go."));
  client_->SendJson({{"type", "chat"}, {"content", "teach me recipes"}});
  // Started by the model, the batch step is left pending: start_lesson is the only tool in this
  // turn, and the recipe waits for the learner's next message.
  auto first = Until("chat_end");
  EXPECT_EQ(Types(first), (std::vector<std::string>{"chat_start", "tool_use_start", "tool_result", "lesson_started",
                                                    "chat_start", "chat_chunk", "chat_end"}));

  // A second client: every client shares the one conversation, and each may start a turn.
  WsClient other(port_);
  model.Enqueue(TextReply("The number moved."));
  other.SendJson({{"type", "chat"}, {"content", "go"}});
  std::vector<std::string> types;
  while (auto m = other.ReadJson(10s)) {
    types.push_back((*m)["type"]);
    if ((*m)["type"] == "chat_end") break;
  }
  // The two recipe calls run before the model is asked, so their frames come before chat_start,
  // and the text that follows can speak of their results.
  EXPECT_EQ(types, (std::vector<std::string>{"tool_use_start", "tool_result", "tool_use_start", "tool_result",
                                             "chat_start", "chat_chunk", "chat_end"}));
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 3u);
  json third = requests[2].Json();
  // dump() writes a line break as a backslash and an n, so the literal needs double backslashes.
  // It stands for the learner's "go", an empty line and then the summary, all in one message.
  EXPECT_NE(third["messages"].dump().find("go\\n\\n[BATCH EXECUTION COMPLETE]"), std::string::npos);
  // Once the recipe has run, the only tool left to the model is the one that moves on, so it
  // cannot repeat the recipe's calls.
  ASSERT_EQ(third["tools"].size(), 1u);
  EXPECT_EQ(third["tools"][0]["name"], "next_step");
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

TEST_F(LessonMessages, DeveloperSwitchAllowsAForwardJump) {
  FakeModelServer model;
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "recipe_tour"}});
  Until("lesson_step_ready");
  // beta_lessons is what lifts the limit. Without it the same kind of jump is answered with "use
  // NextStep to advance forward".
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}, {"beta_lessons", true}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  // Goes from step 1 straight to 3, passing over a step that was never reached.
  client_->SendJson({{"type", "goto_step"}, {"lesson_id", "recipe_tour"}, {"step_number", 3}});
  auto step = client_->ReadJson();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, json::parse(R"({"type":"lesson_step","lesson_id":"recipe_tour","step_number":3,"total_steps":3,
      "step_name":"Broken on purpose","goto":true})"));
  auto state = client_->ReadType("education_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["active_lesson"]["step"], 3);
}

TEST(LessonRestore, ANewEngineTeachesTheStoredStep) {
  TempDir home;
  const std::string db = home.path() + "/state.db";
  {
    // The first engine lives only in this block, so what the second one knows of the lesson comes
    // from the state file. One start and one advance leave the learner on step 2.
    McpEngine first("strudel", kLessons, db);
    ASSERT_FALSE(first.Call("start_lesson", {{"lesson_id", "getting_started"}}).second);
    ASSERT_FALSE(first.Call("next_step", {{"lesson_id", "getting_started"}}).second);
  }
  FakeModelServer model;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "strudel", "-port", std::to_string(port), "-db", db, "-lessons", kLessons},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));
  model.Enqueue(TextReply("Step two."));
  // An ordinary chat message with no lesson command before it: the lesson must already be active
  // from the stored state.
  client.SendJson({{"type", "chat"}, {"content", "where was I?"}});
  ASSERT_TRUE(client.ReadType("chat_end"));
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string system = requests[0].Json()["system"][0]["text"];
  // On Strudel the base id leads to a variant with two steps, hence "2 of 2", where the walk on
  // Live above counts three.
  EXPECT_NE(system.find("currently teaching step 2 of 2 in \"Getting Started\""), std::string::npos)
      << system.substr(system.find("ACTIVE LESSON"), 200);
}

}  // namespace
}  // namespace velarion::testing
