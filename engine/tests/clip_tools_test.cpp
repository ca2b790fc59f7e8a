// The clip, note and step-sequencer tools of the built engine, called over its WebSocket:
// against a stand-in Ableton Live Remote Script that records every command (engines with
// "-daw ableton" bind the VST bridge's fixed UDP port, hence the FixedPorts prefix), in a
// chat turn in Create mode, on Strudel in process, and against a stand-in FL Studio
// controller script on a loopback MIDI cable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace clip_tools_test {
namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace sse = anthropic_sse;

// One tool call on its own client (each client has its own call-rate allowance): the
// tool_result and every message that arrived before it.
struct Call {
  // Stays null when no tool_result arrives, so a test that compares its "status" or "content"
  // fails on the mismatch.
  json result;
  // Kept in arrival order, so the last strudel_pattern in it is the newest pattern sent before the
  // result.
  std::vector<json> before;
};

// Opens a connection, sends one tool_call frame and reads until the matching tool_result type
// turns up. The client closes on return, so messages sent after the result are not seen.
Call RunTool(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  Call call;
  // Two limits end the wait: 15 seconds without a message, or 100 messages without a result.
  // Without the second, an engine that keeps broadcasting could hold the test here forever.
  for (int i = 0; i < 100; ++i) {
    auto m = client.ReadJson(seconds(15));
    if (!m) break;
    if ((*m)["type"] == "tool_result") {
      call.result = (*m)["result"];
      break;
    }
    call.before.push_back(*m);
  }
  return call;
}

// One engine process with its own port and home directory. The constructor only launches it, so
// Ready() has to succeed before the first RunTool on port().
class Engine {
 public:
  // The port flag is appended after the caller's arguments, and HOME is written last so that it
  // replaces any value the caller passed. The state store then lands in the temporary directory
  // and no test reads another's snapshots.
  explicit Engine(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    port_ = FreePort();
    args.insert(args.end(), {"-port", std::to_string(port_)});
    env["HOME"] = home_.path();
    child_ = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args, env);
  }
  bool Ready() { return child_->WaitForStderr("Velarion server ready", seconds(15)); }
  // Waits for a later log line than the ready one, for example the one that reports a link to the
  // DAW.
  bool WaitForStderr(const std::string& text) { return child_->WaitForStderr(text, seconds(15)); }
  int port() const { return port_; }
  std::string Stderr() { return child_->Stderr(); }
  // Follows from the HOME given to the child, so the two must change together.
  std::string Database() const { return home_.path() + "/.velarion/state.db"; }

 private:
  // Declared before child_, so it is destroyed after it: the process object goes first, and its
  // directory is still there until then.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The stored value of one key of the state store, or nullopt.
std::optional<std::string> StoredValue(const std::string& db, const std::string& key) {
  sqlite3* h = nullptr;
  std::optional<std::string> out;
  // Opened read-only because the engine is still running on this database. In this mode SQLite
  // does not create a missing file, so a wrong path ends as nullopt and not as a new empty store.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
      // The key is bound and not pasted into the SQL, so the colons in keys such as
      // "note_snapshot:t0:c1:latest" need no quoting.
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // The statement must be finalized before the close below, since sqlite3_close refuses a
    // connection that still has one. After a failed prepare st is null, and finalizing null does
    // nothing.
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, because SQLite usually hands back a handle even then, and it has
  // to be released.
  sqlite3_close(h);
  return out;
}

// Builds a note half a beat long. The "mute" key is written only when true, which lets a test tell
// whether the engine fills in the missing flag.
json Note(int pitch, double start, int velocity = 100, bool mute = false) {
  json n = {{"pitch", pitch}, {"start_time", start}, {"duration", 0.5}, {"velocity", velocity}};
  if (mute) n["mute"] = true;
  return n;
}

// Plays the Remote Script: clip notes by "track/clip", the name "Keys" for every track,
// an error reply for the commands in `refuse`, and an empty success for the rest.
class RemoteScript {
 public:
  // The peer calls Answer for the lines it receives, on its own thread, while the test thread may
  // be in SetClip or Refuse.
  RemoteScript() : peer_([this](const std::string& line) { return Answer(line); }) {}

  // Replaces the whole clip. Commands from the engine never change clips_: adds and removals get
  // an empty success, so get_clip_notes returns the same notes until the next SetClip.
  void SetClip(int track, int clip, json notes) {
    std::lock_guard lock(mu_);
    clips_[std::to_string(track) + "/" + std::to_string(clip)] = std::move(notes);
  }
  // Takes effect from the next request and lasts for the life of the object, so a test can let a
  // command succeed first and refuse it later.
  void Refuse(const std::string& command) {
    std::lock_guard lock(mu_);
    refused_.insert(command);
  }
  int port() const { return peer_.port(); }

  // The parameters of every command of `type`, in order.
  std::vector<json> Sent(const std::string& type) const {
    std::vector<json> out;
    for (const auto& r : Requests()) {
      if (r.value("type", "") == type) out.push_back(r.value("params", json()));
    }
    return out;
  }
  // The types of the commands among `types`, in order.
  std::vector<std::string> Order(const std::set<std::string>& types) const {
    // Repeats are kept: two reads followed by a removal give three entries, which is how the tests
    // check the sequence as well as the presence of commands.
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      if (types.contains(r.value("type", ""))) out.push_back(r.value("type", ""));
    }
    return out;
  }

 private:
  std::vector<json> Requests() const {
    std::vector<json> out;
    // Parsing with exceptions off turns a malformed line into a discarded value instead of
    // throwing here.
    for (const auto& line : peer_.Lines()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  // Gives one reply per line. It starts from an empty success and then overwrites it for refused
  // commands and for those that need data; a line that is not a JSON object keeps type "" and gets
  // the plain success.
  FakeLinePeer::Action Answer(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    std::string type = request.is_object() ? request.value("type", "") : "";
    json params = request.is_object() ? request.value("params", json::object()) : json::object();
    json reply = {{"status", "success"}, {"result", json::object()}};
    // The session info always carries the tempo.
    if (type == "get_session_info") reply["result"] = {{"tempo", 120}};
    {
      // Guards clips_ and refused_, which the test thread may be changing at this moment.
      std::lock_guard lock(mu_);
      // Checked before the other commands, so a refusal also wins over a canned result such as the
      // notes of a clip.
      if (refused_.contains(type)) {
        reply = {{"status", "error"}, {"message", "refused " + type}};
      } else if (type == "get_clip_notes") {
        // Must match the key SetClip builds: track 0, clip 1 is "0/1". A missing index becomes -1,
        // which matches no clip the tests set.
        std::string key =
            std::to_string(params.value("track_index", -1)) + "/" + std::to_string(params.value("clip_index", -1));
        // A clip that was never set reads as an empty list of notes, not as an error.
        reply["result"] = {{"notes", clips_.contains(key) ? clips_[key] : json::array()}};
      } else if (type == "get_track_info") {
        // This name is why the expected texts below say "Track 0 (Keys)" and "Track 1 (Keys)".
        reply["result"] = {{"name", "Keys"}};
      }
    }
    FakeLinePeer::Action action;
    action.replies = {reply.dump()};
    return action;
  }

  mutable std::mutex mu_;
  std::map<std::string, json> clips_;
  std::set<std::string> refused_;
  FakeLinePeer peer_;  // last: its thread starts once the fields above exist
};

// Starting the engine is left to each test, so clips and refusals can be in place before it
// connects. script_ is declared first and so outlives engine_, which talks to it.
class FixedPortsClipTools : public ::testing::Test {
 protected:
  void StartAbleton() {
    engine_ = std::make_unique<Engine>(
        std::vector<std::string>{"-daw", "ableton", "-daw-port", std::to_string(script_.port())});
    ASSERT_TRUE(engine_->Ready()) << engine_->Stderr();
  }
  json Run(const std::string& tool, const json& args) { return RunTool(engine_->port(), tool, args).result; }

  RemoteScript script_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FixedPortsClipTools, RemoveNotesAsksUntilConfirmedThenSnapshotsAndRemoves) {
  // All three notes lie between beats 0 and 4, and the last has the highest MIDI pitch, so the
  // default pitch range has to reach 127 to cover it.
  script_.SetClip(0, 1, json::array({Note(36, 0), Note(38, 1), Note(127, 2)}));
  StartAbleton();
  const json args = {{"track_index", 0}, {"clip_index", 1}, {"start", 0}, {"end", 4}};
  // The same object is expected twice: as the result's "data" and, serialized, as its text
  // "content".
  const json asked_data = {
      {"status", "needs_confirmation"},
      {"action", "remove_notes"},
      {"message",
       "This will remove notes from beat 0.00 to 4.00 in Track 0 (Keys), clip 1. Set confirm=true to proceed."}};
  // A null stands for leaving the key out. An absent confirm and an explicit false must both lead
  // to the question.
  for (const json& confirm : {json(), json(false)}) {
    json a = args;
    if (!confirm.is_null()) a["confirm"] = confirm;
    json asked = Run("remove_notes", a);
    EXPECT_EQ(asked["status"], "needs_confirmation") << asked;
    EXPECT_EQ(asked["data"], asked_data);
    EXPECT_EQ(json::parse(asked["content"].get<std::string>()), asked_data);
  }
  // A confirmation spelled as text is refused before the tool runs.
  json texted = args;
  texted["confirm"] = "true";
  json refused = Run("remove_notes", texted);
  EXPECT_EQ(refused["status"], "error") << refused;
  EXPECT_EQ(refused["content"], R"(Tool "remove_notes": confirm must be true or false, got the string "true")");
  // Three calls so far and nothing was removed. The notes were not read either: for this tool the
  // question comes without a snapshot, unlike clear_clip_notes in the next test.
  EXPECT_TRUE(script_.Sent("remove_notes_range").empty());
  EXPECT_TRUE(script_.Sent("get_clip_notes").empty());

  json confirmed = args;
  confirmed["confirm"] = true;
  json removed = Run("remove_notes", confirmed);
  EXPECT_EQ(removed["status"], "ok") << removed;
  EXPECT_EQ(removed["content"],
            "Removed notes from beat 0.00 to 4.00 (pitch 0-127). Snapshot saved, use restore_clip_notes to undo.");
  // The call named no pitches, so the range sent is the full 0 to 127 with both ends included.
  EXPECT_EQ(script_.Sent("remove_notes_range"), std::vector<json>({{{"track_index", 0},
                                                                    {"clip_index", 1},
                                                                    {"start_time", 0},
                                                                    {"end_time", 4},
                                                                    {"pitch_start", 0},
                                                                    {"pitch_end", 127}}}));
  // The read must come first. A snapshot taken after the removal would hold what was left, and
  // restore_clip_notes could not bring the notes back.
  EXPECT_EQ(script_.Order({"get_clip_notes", "remove_notes_range"}),
            (std::vector<std::string>{"get_clip_notes", "remove_notes_range"}));
  // The key carries the track and clip indexes: t0 and c1 for track 0, clip 1.
  auto saved = StoredValue(engine_->Database(), "note_snapshot:t0:c1:latest");
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::parse(*saved).size(), 3u);
}

// The fake model plays both sides of the confirmation: its first reply calls the tool without
// confirm, its second with confirm set, and its third ends the turn with text. The test then
// checks the frames the client saw, the commands sent and the stored snapshot.
TEST_F(FixedPortsClipTools, CreateModeChatAsksWithTheSnapshotAndClearsWhenConfirmed) {
  json twelve = json::array();
  // Pitches 60 to 71, starting at beats 0 to 5.5 in half-beat steps.
  for (int i = 0; i < 12; ++i) twelve.push_back(Note(60 + i, i * 0.5));
  script_.SetClip(0, 0, twelve);
  FakeModelServer model;
  // Streams one tool call whose whole input arrives in a single JSON delta. The stop reason
  // "tool_use" is what asks the engine to run the tool and come back with its result.
  auto use = [](const std::string& id, const std::string& input) {
    return ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, id, "clear_clip_notes"),
                               sse::InputJsonDelta(0, input), sse::BlockStop(0), sse::MessageDelta("tool_use"),
                               sse::MessageStop()});
  };
  model.Enqueue(use("toolu_1", R"({"track_index":0,"clip_index":0})"));
  model.Enqueue(use("toolu_2", R"({"track_index":0,"clip_index":0,"confirm":true})"));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Cleared."),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  StartAbleton();

  WsClient client(engine_->port());
  // Points the engine at the fake model. The acknowledgement is awaited before the chat starts, so
  // that the turn does not run without a provider, and the mode change below is awaited likewise.
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));
  client.SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(client.ReadType("app_mode_set"));
  client.SendJson({{"type", "chat"}, {"content", "start the keys over"}});
  std::vector<json> results;
  // Collects tool results until chat_end. The limits of 200 messages and 20 seconds each keep a
  // stuck turn from hanging the test.
  for (int i = 0; i < 200; ++i) {
    auto m = client.ReadJson(seconds(20));
    if (!m || (*m)["type"] == "chat_end") break;
    if ((*m)["type"] == "tool_result") results.push_back((*m)["result"]);
  }
  // Fatal on a mismatch, because the checks below index both results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "needs_confirmation") << results[0];
  EXPECT_EQ(results[0]["data"]["note_count"], 12);
  EXPECT_EQ(results[0]["data"]["snapshot_key"], "note_snapshot:t0:c0:latest");
  EXPECT_EQ(results[1]["status"], "ok") << results[1];
  EXPECT_EQ(results[1]["content"], "All notes cleared from clip (snapshot saved, use restore_clip_notes to undo)");
  // Exactly one clear for two tool calls: the unconfirmed one sent none.
  EXPECT_EQ(script_.Sent("clear_clip_notes"), std::vector<json>({{{"track_index", 0}, {"clip_index", 0}}}));
  // The question came with a snapshot; the clear came only after the confirmed call.
  auto order = script_.Order({"get_clip_notes", "clear_clip_notes"});
  // Only the first and last commands are pinned, so the number of reads in between may vary.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), "get_clip_notes");
  EXPECT_EQ(order.back(), "clear_clip_notes");
  auto saved = StoredValue(engine_->Database(), "note_snapshot:t0:c0:latest");
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::parse(*saved).size(), 12u);
}

TEST_F(FixedPortsClipTools, EditsSendTheirCommandsAndAnswerTheirTexts) {
  // Chosen for the copy row, which spans beats 4 to 8. The notes at 4 and 6.5 are copied; 2 lies
  // before the span and 8 is its excluded end, hence "Copied 2 notes".
  script_.SetClip(0, 0, json::array({Note(60, 2), Note(62, 4), Note(64, 6.5, 90, true), Note(65, 8)}));
  // The rename itself still succeeds, so the set_clip_name row tests a half-done edit: it must be
  // an error and must still say that the name changed.
  script_.Refuse("set_clip_color");
  StartAbleton();
  struct Row {
    const char* tool;
    json args;
    const char* status;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"quantize_notes", {{"track_index", 0}, {"clip_index", 1}}, "ok", "Notes quantized to 0.2500 beat grid"},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"notes", json::array({Note(60, 0), Note(67, 1)})}},
       "ok",
       "Added 2 notes to Track 0 (Keys), clip 1"},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"notes", json::array({Note(60, 0), "C4", Note(67, 1)})}},
       "error",
       R"(Tool "add_notes": notes[1] must be an object, got the string "C4")"},
      {"create_clip",
       {{"track_index", 0}, {"clip_index", 2}},
       "ok",
       "Created clip on Track 0 (Keys), slot 2 (4.0 beats)"},
      {"copy_notes_between_clips",
       {{"source_track", 0},
        {"source_clip", 0},
        {"dest_track", 1},
        {"dest_clip", 3},
        {"start_time", 4},
        {"end_time", 8}},
       "ok",
       "Copied 2 notes from Track 0 (Keys)/clip 0 to Track 1 (Keys)/clip 3"},
      // The cause is the link's wording; what matters is that the colour is reported.
      {"set_clip_name",
       {{"track_index", 0}, {"clip_index", 1}, {"name", "Verse"}, {"color_index", 4}},
       "error",
       R"(Clip renamed to "Verse", but failed to set clip color: )"},
      {"audio_clip_properties",
       {{"track_index", 0}, {"clip_index", 1}, {"action", "Reverse"}},
       "error",
       R"(Tool "audio_clip_properties": action must be one of "get_info", "reverse", "set_pitch", "set_warp", )"
       R"(got the string "Reverse")"},
      {"warp_marker_control",
       {{"track_index", 0}, {"clip_index", 1}, {"action", "spin"}},
       "error",
       R"(Tool "warp_marker_control": action must be one of "add", "move", "remove", "get_all", got the string "spin")"},
      {"set_clip_loop", {{"track_index", 0}, {"clip_index", 1}, {"loop_end", 8}}, "ok", "Clip loop settings updated"},
  };
  // The rows run in table order against one engine, and the checks after the loop rely on that
  // order for the recorded commands.
  for (const auto& row : rows) {
    json result = Run(row.tool, row.args);
    EXPECT_EQ(result["status"], row.status) << row.tool << ": " << result;
    const std::string content = result.value("content", "");
    // An expected text ending in ": " is a prefix. The actual text must continue after it, so an
    // error with an empty cause fails.
    if (row.content.ends_with(": ")) {
      EXPECT_TRUE(content.starts_with(row.content) && content.size() > row.content.size()) << content;
    } else {
      EXPECT_EQ(content, row.content) << row.tool;
    }
  }
  // The call gave no grid, so this is the default of a quarter beat, shown as 0.2500 in the text.
  EXPECT_EQ(script_.Sent("quantize_clip_notes"),
            std::vector<json>({{{"track_index", 0}, {"clip_index", 1}, {"grid_size", 0.25}}}));
  EXPECT_EQ(script_.Sent("create_clip"), std::vector<json>({{{"track_index", 0}, {"clip_index", 2}, {"length", 4}}}));
  // Only the given end is passed on; no loop start is made up for the one left out.
  EXPECT_EQ(script_.Sent("set_clip_loop_points"),
            std::vector<json>({{{"track_index", 0}, {"clip_index", 1}, {"loop_end", 8}}}));
  auto added = script_.Sent("add_notes_to_clip");
  // Three rows could add notes but only two did: the plain add and the copy. The row with "C4"
  // among its notes was refused whole, so its two valid notes were not sent either.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["notes"].size(), 2u);
  // Copies keep their beats and their mute flag.
  EXPECT_EQ(added[1]["track_index"], 1);
  EXPECT_EQ(added[1]["clip_index"], 3);
  ASSERT_EQ(added[1]["notes"].size(), 2u);
  // The beats are not shifted to the start of the copied span: 4 stays 4 and does not become 0.
  EXPECT_EQ(added[1]["notes"][0]["start_time"], 4);
  EXPECT_EQ(added[1]["notes"][1]["start_time"], 6.5);
  EXPECT_EQ(added[1]["notes"][1]["mute"], true);
}

// With both amounts at zero there is no randomness left, so the rewritten notes can be compared
// exactly.
TEST_F(FixedPortsClipTools, HumanizeWithZeroAmountsRewritesTheClipUnchanged) {
  // Takes the extremes, pitches 0 and 127 and velocity 1, where a clamp or a range one short would
  // show.
  const json notes = json::array({Note(36, 0, 100), Note(127, 1.5, 80, true), Note(0, 3, 1)});
  script_.SetClip(2, 1, notes);
  StartAbleton();
  json result =
      Run("humanize_notes", {{"track_index", 2}, {"clip_index", 1}, {"timing_amount", 0}, {"velocity_amount", 0}});
  EXPECT_EQ(result["status"], "ok") << result;
  EXPECT_EQ(result["content"], "Humanized 3 notes (timing=0.0, velocity=0.0)");
  EXPECT_EQ(script_.Order({"get_clip_notes", "remove_notes_range", "add_notes_to_clip"}),
            (std::vector<std::string>{"get_clip_notes", "get_clip_notes", "remove_notes_range", "add_notes_to_clip"}));
  auto removed = script_.Sent("remove_notes_range");
  ASSERT_EQ(removed.size(), 1u);
  // The whole clip, pitch 127 included.
  EXPECT_EQ(removed[0]["from_pitch"], 0);
  // This command's range is a start and a count, so 0 and 128 reach pitch 127. A span of 127 would
  // leave the top note in place, and the add that follows would double it.
  EXPECT_EQ(removed[0]["pitch_span"], 128);
  EXPECT_EQ(removed[0]["from_time"], 0);
  auto added = script_.Sent("add_notes_to_clip");
  ASSERT_EQ(added.size(), 1u);
  json expected = notes;
  // The engine writes the mute flag on every note, so the expected copy gets false where Note left
  // it out. The second note keeps its true.
  for (auto& n : expected) n["mute"] = n.value("mute", false);
  EXPECT_EQ(added[0]["notes"], expected);
  EXPECT_TRUE(StoredValue(engine_->Database(), "note_snapshot:t2:c1:latest"));

  // A removal that fails adds nothing back, and says the snapshot brings back what it may
  // have taken out.
  script_.Refuse("remove_notes_range");
  json refused = Run("humanize_notes", {{"track_index", 2}, {"clip_index", 1}});
  EXPECT_EQ(refused["status"], "error");
  const std::string content = refused.value("content", "");
  EXPECT_TRUE(content.starts_with("Failed to remove current notes: ")) << content;
  EXPECT_NE(content.find("; nothing was written. "), std::string::npos) << content;
  EXPECT_NE(content.find("restore_clip_notes brings them back"), std::string::npos) << content;
  // Still the one add from the first run. Adding after a failed removal would put a second copy of
  // the notes over the old ones.
  EXPECT_EQ(script_.Sent("add_notes_to_clip").size(), 1u);
}

TEST(ClipToolsStrudel, UnhandledCommandsFailAndMissingCapabilitiesAreRefused) {
  Engine engine({"-daw", "strudel"});
  ASSERT_TRUE(engine.Ready()) << engine.Stderr();
  struct Row {
    const char* tool;
    json args;
    std::string content;
  };
  const std::vector<Row> refused = {
      {"get_step_grid",
       {{"channel", 0}},
       R"(Tool "get_step_grid" requires capability "has_step_sequencer" which is not available on the connected DAW.)"},
      {"set_step",
       {{"channel", 0}, {"step", 0}, {"value", 1}},
       R"(Tool "set_step" requires capability "has_step_sequencer" which is not available on the connected DAW.)"},
      {"audio_to_midi",
       {{"track_index", 0}, {"clip_index", 0}},
       R"(Tool "audio_to_midi" requires capability "can_audio_to_midi" which is not available on the connected DAW.)"},
  };
  // These run before a track exists: the capability check answers first, so the missing track does
  // not matter.
  for (const auto& row : refused) {
    json result = RunTool(engine.port(), row.tool, row.args).result;
    EXPECT_EQ(result["status"], "error") << row.tool;
    EXPECT_EQ(result["content"], row.content);
  }

  auto track = RunTool(engine.port(), "create_midi_track", {{"name", "keys"}});
  // Skips only the rest, since the refusals above have already been checked.
  if (track.result["status"] != "ok") GTEST_SKIP() << "create_midi_track is not available: " << track.result;
  auto created = RunTool(engine.port(), "create_clip", {{"track_index", 0}, {"clip_index", 0}});
  // The name comes from the track just created, and the length is the default of 4 beats.
  EXPECT_EQ(created.result["content"], "Created clip on Track 0 (keys), slot 0 (4.0 beats)");
  auto added = RunTool(engine.port(), "add_notes",
                       {{"track_index", 0}, {"clip_index", 0}, {"notes", json::array({Note(60, 0), Note(64, 1)})}});
  EXPECT_EQ(added.result["content"], "Added 2 notes to Track 0 (keys), clip 0");

  // Strudel does nothing with these commands, so none may claim a change.
  const std::vector<Row> unhandled = {
      {"transpose_notes",
       {{"track_index", 0}, {"clip_index", 0}, {"semitones", 2}},
       "Failed to transpose notes: unhandled command: transpose_clip_notes"},
      {"set_clip_name",
       {{"track_index", 0}, {"clip_index", 0}, {"name", "Verse"}},
       "Failed to set clip name: unhandled command: set_clip_name"},
      {"warp_marker_control",
       {{"track_index", 0}, {"clip_index", 0}, {"action", "get_all"}},
       "Failed to get warp markers: unhandled command: get_warp_markers"},
  };
  for (const auto& row : unhandled) {
    json result = RunTool(engine.port(), row.tool, row.args).result;
    EXPECT_EQ(result["status"], "error") << row.tool;
    EXPECT_EQ(result["content"], row.content);
  }

  // Strudel reads back the notes it wrote: humanising rewrites both, and the pattern ends
  // playing them, never wiped.
  auto humanized = RunTool(engine.port(), "humanize_notes", {{"track_index", 0}, {"clip_index", 0}});
  // No amounts were given, so the text shows the defaults of 0.3.
  EXPECT_EQ(humanized.result["content"], "Humanized 2 notes (timing=0.3, velocity=0.3)");
  // Each strudel_pattern overwrites the one before, which leaves the pattern that plays in the
  // end. An intermediate one may be empty while the notes are rewritten.
  std::string last;
  for (const auto& m : humanized.before) {
    if (m["type"] == "strudel_pattern") last = m["data"]["code"];
  }
  // c4 and e4 are MIDI pitches 60 and 64, the two notes added above. Humanizing moves timing and
  // velocity but not pitch, so both names must survive.
  EXPECT_NE(last.find("c4"), std::string::npos) << last;
  EXPECT_NE(last.find("e4"), std::string::npos) << last;

  // remove_notes takes out the notes in its span from those Strudel keeps, and counts them.
  auto removed = RunTool(engine.port(), "remove_notes",
                         {{"track_index", 0}, {"clip_index", 0}, {"start", 0}, {"end", 8}, {"confirm", true}});
  EXPECT_EQ(removed.result["content"],
            "Removed 2 notes from beat 0.00 to 8.00 (pitch 0-127). Snapshot saved, use restore_clip_notes to undo.");
  auto left = RunTool(engine.port(), "get_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
  EXPECT_EQ(left.result["data"]["count"], 0) << left.result;
}

// The controller script with one channel's step row that set_grid_bit really changes.
class StepScript {
 public:
  // Lights every fourth step, 0, 4 and so on to 28, which makes 8 of 32. The handlers ignore
  // channel and pattern, so this one row answers for all of them.
  StepScript() {
    row_ = std::vector<bool>(32, false);
    for (int i = 0; i < 32; i += 4) row_[static_cast<size_t>(i)] = true;
    using adapters::flstudio::testing::Frame;
    using adapters::flstudio::testing::Ok;
    script_.On("get_grid_bits", [this](const json& r) {
      std::lock_guard lock(mu_);
      // The reply carries the request's id, and the row goes out as a list of 32 booleans.
      return std::vector<std::string>{Frame(Ok(r["id"], {{"grid", row_}}))};
    });
    script_.On("set_grid_bit", [this](const json& r) {
      std::lock_guard lock(mu_);
      const json& p = r["params"];
      int step = p.value("step", -1);
      // A missing step reads as -1 and, like one past 31, changes nothing, though the reply is
      // still a success. A missing value turns the step off.
      if (step >= 0 && step < 32) row_[static_cast<size_t>(step)] = p.value("value", false);
      return std::vector<std::string>{Frame(Ok(r["id"]))};
    });
  }
  adapters::flstudio::testing::FakeScript& script() { return script_; }
  std::vector<json> Params(const std::string& type) const {
    std::vector<json> out;
    for (const auto& r : script_.Requests()) {
      if (r.value("type", "") == type) out.push_back(r["params"]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<bool> row_;
  // Declared last, so it is destroyed before the mutex and the row that its handlers use.
  adapters::flstudio::testing::FakeScript script_;
};

TEST(FixedPortsClipToolsFLStudio, StepToolsReadAndWriteTheChannelRack) {
  StepScript fl;
  Engine engine({"-daw", "flstudio"},
                {{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", fl.script().LoopbackSetting()}});
  ASSERT_TRUE(engine.Ready()) << engine.Stderr();
  // The server being ready does not show that the controller link is up, so that is awaited too
  // before the first step tool is called.
  ASSERT_TRUE(engine.WaitForStderr("connected to FL Studio controller script")) << engine.Stderr();

  json grid = RunTool(engine.port(), "get_step_grid", {{"channel", 1}}).result;
  EXPECT_EQ(grid["status"], "ok") << grid;
  // A bar splits the 32 steps into two groups of 16, and each x is a lit step.
  EXPECT_EQ(grid["content"], "Channel 1 grid: x---x---x---x---|x---x---x---x---");
  EXPECT_EQ(grid["data"]["steps"].size(), 32u);
  // No pattern was given, so 0 is sent.
  EXPECT_EQ(fl.Params("get_grid_bits"), std::vector<json>({{{"channel", 1}, {"pattern", 0}}}));

  // A step that is not a whole number is refused before anything reaches the script.
  json fractional = RunTool(engine.port(), "set_steps_batch",
                            {{"channel", 1}, {"steps", json::array({0, 4.7, 12})}, {"clear_first", true}})
                        .result;
  EXPECT_EQ(fractional["status"], "error") << fractional;
  EXPECT_EQ(fractional["content"], R"(Tool "set_steps_batch": steps[1] must be an integer, got the number 4.7)");
  // The whole batch is checked before the clearing starts. Otherwise clear_first would have wiped
  // the row for a call that then failed.
  EXPECT_TRUE(fl.Params("set_grid_bit").empty());

  json batch = RunTool(engine.port(), "set_steps_batch",
                       {{"channel", 1}, {"steps", json::array({0, 4, 12})}, {"clear_first", true}})
                   .result;
  EXPECT_EQ(batch["status"], "ok") << batch;
  EXPECT_EQ(batch["content"], "Set 3 steps on channel 1: x---x-------x---|----------------");
  EXPECT_EQ(batch["data"]["steps_set"], json::array({0, 4, 12}));
  std::vector<json> writes = fl.Params("set_grid_bit");
  // 8 writes turn off the lit steps and 3 turn on the new ones. Steps that were already dark get
  // no write; clearing all 32 would have made 35.
  ASSERT_EQ(writes.size(), 11u);
  // Clears come before sets. In the other order, steps 0, 4 and 12 would be turned on and then
  // wiped.
  EXPECT_EQ(writes[0], (json{{"channel", 1}, {"pattern", 0}, {"step", 0}, {"value", false}}));
  EXPECT_EQ(writes[10], (json{{"channel", 1}, {"pattern", 0}, {"step", 12}, {"value", true}}));

  json texted =
      RunTool(engine.port(), "set_step", {{"channel", 1}, {"step", 4}, {"value", "1"}, {"pattern", 2}}).result;
  EXPECT_EQ(texted["content"], R"(Tool "set_step": value must be an integer, got the string "1")");
  // The count has not moved since the batch, so the refused text value reached nobody.
  EXPECT_EQ(fl.Params("set_grid_bit").size(), 11u);

  json off = RunTool(engine.port(), "set_step", {{"channel", 1}, {"step", 4}, {"value", 0}, {"pattern", 2}}).result;
  EXPECT_EQ(off["content"], "Step 4 on channel 1 set to OFF");
  // The integer 0 becomes the boolean false on the wire, and the pattern given in the call
  // replaces the default.
  EXPECT_EQ(fl.Params("set_grid_bit").back(), (json{{"channel", 1}, {"pattern", 2}, {"step", 4}, {"value", false}}));

  json params =
      RunTool(engine.port(), "set_step_params", {{"channel", 1}, {"step", 3}, {"velocity", 100}, {"pan", 64}}).result;
  EXPECT_EQ(params["content"], "Step 3 on channel 1: velocity=100, pan=64");
  // Only the two parameters named in the call are sent, beside the default pattern, so others are
  // not reset by accident.
  EXPECT_EQ(fl.Params("set_step_params"),
            std::vector<json>({{{"channel", 1}, {"pattern", 0}, {"step", 3}, {"velocity", 100}, {"pan", 64}}}));
}

}  // namespace
}  // namespace clip_tools_test
}  // namespace velarion::testing
