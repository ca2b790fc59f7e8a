// The arrangement, view, raw command and Strudel tools driven through the built engine's
// WebSocket: on Strudel with interfaces listening for its broadcasts, and on Ableton Live
// with a stand-in Remote Script. Engines started with "-daw ableton" bind the VST bridge's
// fixed UDP port, so those tests are FixedPorts* and take turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/strudel_modules.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using adapters::ableton::testing::FakeVstDevice;
using nlohmann::json;

// One client per call keeps clear of the per-client pause between tool calls.
json CallTool(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  // The wait is bounded at 15 s, so an engine that never answers fails the test instead of hanging
  // it.
  auto reply = client.ReadType("tool_result", 15s);
  EXPECT_TRUE(reply) << tool;
  // A missing reply has already been recorded as a failure; the null json returned then makes the
  // caller's own comparison fail as well.
  return reply ? (*reply)["result"] : json();
}

// An interface that listens for the Strudel adapter's messages.
class Listener {
 public:
  // The ping and its pong prove the engine is serving this connection before the test goes on.
  // Without that, a tool call made on another connection could broadcast before this one is ready
  // to hear it.
  explicit Listener(int port) : client_(port) {
    client_.SendJson({{"type", "ping"}});
    EXPECT_TRUE(client_.ReadType("pong"));
  }
  // The next strudel_* message; other traffic is skipped.
  json Next() {
    // Two bounds apply: a 10 s silence ends the loop at once, and fifty unrelated messages end it
    // even while traffic keeps coming. Both end in a recorded failure and a null json.
    for (int i = 0; i < 50; ++i) {
      auto m = client_.ReadJson(10s);
      if (!m) break;
      // rfind with position 0 matches only at the start of the string, so this is a prefix test. A
      // message without a type reads as "" and is skipped.
      if ((*m).value("type", "").rfind("strudel_", 0) == 0) return *m;
    }
    ADD_FAILURE() << "no strudel message";
    return json();
  }

 private:
  WsClient client_;
};

// Builds the exact broadcast expected when a pattern's code is evaluated; comparing the whole
// object means an extra field in the message fails too.
json Eval(const std::string& code) { return {{"type", "strudel_eval"}, {"data", {{"code", code}}}}; }

// Each test gets its own engine process on a free port with a fresh home directory, so patterns
// and tracks start empty and indexes can be counted from 0.
class StrudelToolsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    // Connecting before this line appears could be refused. As a fatal assertion in SetUp, it also
    // keeps the test body from running against an engine that never came up.
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 15s)) << engine_->Stderr();
  }
  json Call(const std::string& tool, const json& args = json::object()) { return CallTool(port_, tool, args); }

  // Members are destroyed in reverse order, so engine_ goes first and home_ after it. Keep the
  // home directory declared above the process that uses it.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

// One pattern is followed through its life: played, replaced, transformed twice, then hushed. Each
// Next() consumes one strudel_* message, so a missing or extra broadcast shifts every later
// expectation and shows up as a mismatch there.
TEST_F(StrudelToolsEngine, PatternsPlayListTransformAndHushOnEveryInterface) {
  Listener a(port_), b(port_);
  // Each listener has its own connection and its own queue, so reading a before b says nothing
  // about which of them was served first.
  auto expect_both = [&](const json& message) {
    EXPECT_EQ(a.Next(), message);
    EXPECT_EQ(b.Next(), message);
  };
  const std::string kick = R"(s("bd*4"))";
  auto r = Call("eval_pattern", {{"code", kick}});
  EXPECT_EQ(r, (json{{"status", "ok"}, {"content", "Pattern playing: " + kick}}));
  expect_both(Eval(kick));

  const std::string layered = R"(stack(s("bd bd bd bd"), s("~ sn ~ sn")))";
  EXPECT_EQ(Call("eval_pattern", {{"code", layered}})["status"], "ok");
  expect_both(Eval(layered));
  // Two evaluations leave one pattern: the second replaced the code of "main" instead of adding an
  // entry, which is why the count is 1 and the index 0.
  r = Call("get_patterns");
  EXPECT_EQ(r["content"], "1 pattern(s) active");
  EXPECT_EQ(r["data"], (json{{"patterns", {{{"id", "main"}, {"index", 0}, {"code", layered}}}}}));

  r = Call("modify_pattern", {{"pattern_id", "main"}, {"transform", ".fast(2)"}});
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["content"], "Pattern 'main' modified");
  EXPECT_EQ(r["data"], (json{{"code", layered + ".fast(2)"}}));
  expect_both(Eval(layered + ".fast(2)"));
  // This transform comes without a leading dot and must gain one. It also builds on the code as
  // already modified, so the result ends in .fast(2).rev(), not just .rev().
  r = Call("modify_pattern", {{"pattern_id", "main"}, {"transform", "rev()"}});
  EXPECT_EQ(r["data"], (json{{"code", layered + ".fast(2).rev()"}}));
  expect_both(Eval(layered + ".fast(2).rev()"));

  r = Call("hush");
  EXPECT_EQ(r, (json{{"status", "ok"}, {"content", "All patterns silenced"}}));
  expect_both({{"type", "strudel_hush"}, {"data", json::object()}});
  // Hushing silences the pattern but does not forget it: it is still listed, with both transforms
  // in its code.
  r = Call("get_patterns");
  EXPECT_EQ(r["content"], "1 pattern(s) active");
  EXPECT_EQ(r["data"]["patterns"][0]["code"], layered + ".fast(2).rev()");

  // Refusals send nothing: the next message either interface sees is the later good call's.
  struct Refusal {
    std::string tool;
    json args;
    std::string content;
  };
  // The rows cover two kinds of refusal: those of the operation itself (empty code, an unknown
  // pattern id) and those of the argument check, whose text names the tool, the argument and the
  // value it got. "Scope" shows that the allowed modes are matched with their case.
  const std::vector<Refusal> refusals = {
      {"eval_pattern", {{"code", ""}}, "Strudel error: no code provided"},
      {"eval_pattern", {{"code", 5}}, R"(Tool "eval_pattern": code must be a string, got the number 5)"},
      {"modify_pattern", {{"pattern_id", "drums"}, {"transform", ".rev()"}}, "Failed: unknown pattern: drums"},
      {"set_viz_mode",
       {{"mode", "Scope"}},
       R"(Tool "set_viz_mode": mode must be one of "pianoroll", "scope", "spectrum", got the string "Scope")"},
      {"set_viz_mode", {{"mode", nullptr}}, R"(Tool "set_viz_mode": mode must be a string, got null)"},
  };
  for (const auto& f : refusals) {
    EXPECT_EQ(Call(f.tool, f.args), (json{{"status", "error"}, {"content", f.content}})) << f.tool << " " << f.args;
  }
  r = Call("set_viz_mode", {{"mode", "spectrum"}});
  EXPECT_EQ(r, (json{{"status", "ok"}, {"content", "Visualization switched to spectrum"}}));
  expect_both({{"type", "strudel_viz"}, {"data", {{"mode", "spectrum"}}}});
  // Still the single "main" pattern: neither the refused calls nor the change of visualization
  // created one.
  EXPECT_EQ(Call("get_patterns")["data"]["patterns"].size(), 1u);
}

TEST_F(StrudelToolsEngine, SessionViewToolsAreRefusedWithTheCapabilityText) {
  for (const char* tool : {"fire_clip", "stop_clip", "get_clips", "delete_clip", "stop_all_clips", "get_playing_clips",
                           "select_scene", "set_clip_follow_actions", "duplicate_to_arrangement"}) {
    // One set of arguments serves the whole list of tools. Whichever of them a tool reads, the
    // answer must be the capability text, even for the destructive calls that carry confirm=true.
    auto r =
        Call(tool, {{"track_index", 0}, {"slot_index", 0}, {"clip_index", 0}, {"scene_index", 0}, {"confirm", true}});
    EXPECT_EQ(r, (json{{"status", "error"},
                       {"content", "Tool \"" + std::string(tool) +
                                       "\" requires capability \"has_session_view\" which is not available on the "
                                       "connected DAW."}}))
        << tool;
  }
}

TEST_F(StrudelToolsEngine, RawCommandsAndViewsOnStrudel) {
  struct Case {
    std::string tool;
    json args;
    json result;
  };
  // The order of the rows matters: get_view_state at the end reports one pattern because the first
  // row evaluated one, while the second, without code, added none. Where a result has "data",
  // "content" is the same object printed with two-space indents and sorted keys. The fire_scene
  // row has no "data", and as whole replies are compared, gaining one would fail. The delete_scene
  // row must get the confirmation question instead of being run.
  const std::vector<Case> cases = {
      {"raw_command",
       {{"command", "eval_pattern"}, {"params", {{"code", "s(\"hh*8\")"}}}},
       {{"status", "ok"}, {"content", "{\n  \"status\": \"ok\"\n}"}, {"data", {{"status", "ok"}}}}},
      {"raw_command",
       {{"command", "eval_pattern"}},
       {{"status", "error"},
        {"content", "{\n  \"message\": \"no code provided\",\n  \"status\": \"error\"\n}"},
        {"data", {{"message", "no code provided"}, {"status", "error"}}}}},
      {"raw_command",
       {{"command", "fire_scene"}, {"params", {{"scene_index", 1}}}},
       {{"status", "error"}, {"content", "Raw command \"fire_scene\" failed: unhandled command: fire_scene"}}},
      {"raw_command",
       {{"command", "delete_scene"}, {"params", {{"scene_index", 1}}}},
       {{"status", "needs_confirmation"},
        {"content",
         "{\n  \"action\": \"raw_command\",\n  \"message\": \"This will send \\\"delete_scene\\\", which "
         "deletes from the project. Set confirm=true to proceed.\",\n  \"status\": \"needs_confirmation\"\n}"},
        {"data",
         {{"action", "raw_command"},
          {"message",
           "This will send \"delete_scene\", which deletes from the project. Set confirm=true to "
           "proceed."},
          {"status", "needs_confirmation"}}}}},
      {"ensure_view",
       {{"view", "note_editor:active_track:active_clip"}},
       {{"status", "ok"}, {"content", "View set to \"note_editor:active_track:active_clip\""}}},
      {"set_view",
       {{"context", "mixer"}, {"track_index", 4}},
       {{"status", "ok"}, {"content", "View switched to \"mixer\"; Strudel has no track selection"}}},
      {"get_view_state",
       json::object(),
       {{"status", "ok"},
        {"content", "{\n  \"patterns\": 1,\n  \"view\": \"strudel\"\n}"},
        {"data", {{"patterns", 1}, {"view", "strudel"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.tool, c.args), c.result) << c.tool << " " << c.args;
}

TEST_F(StrudelToolsEngine, RawCommandCatalogueListing) {
  auto all = Call("list_raw_commands");
  ASSERT_EQ(all["status"], "ok");
  std::string text = all["content"];
  const std::string header = "Found 126 raw commands:\n\n";
  // The listing must start with this header, because the lines are cut from the text by the
  // header's length.
  ASSERT_EQ(text.rfind(header, 0), 0u) << text;
  std::vector<std::string> lines;
  // The condition is <= so that a last line without a newline is still taken: its end is set to
  // the text's size and the next start falls past it. A trailing newline would add an empty line
  // and break the count below.
  for (size_t at = header.size(); at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The count in the header and the number of lines must agree. Adding or removing a raw command
  // means changing both numbers here, and perhaps the filtered listings below.
  ASSERT_EQ(lines.size(), 126u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"[arrangement] delete_time", "[arrangement] duplicate_clip_to_arrangement",
                                      "[arrangement] duplicate_time"}));
  EXPECT_EQ(lines.back(), "[vst_bridge] set_vst_preset");
  // Each line starts with its category in brackets, so sorting whole lines sorts by category first
  // and by command name within it.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

  struct Case {
    json args;
    std::string content;
  };
  // A category must match in full: "transport" finds nothing although "transport_recording"
  // exists. The search ignores case and is echoed in lower case, so "LOOP" is reported as "loop".
  // With both filters given, a command has to satisfy both.
  const std::vector<Case> cases = {
      {{{"category", "transport"}}, "No commands found matching the filter criteria."},
      {{{"category", "vst_bridge"}, {"search", "Preset"}},
       "Found 2 raw commands in category \"vst_bridge\" matching \"preset\":\n\n[vst_bridge] get_vst_presets\n"
       "[vst_bridge] set_vst_preset"},
      {{{"search", "LOOP"}},
       "Found 7 raw commands matching \"loop\":\n\n[arrangement] set_loop_end\n[arrangement] set_loop_length\n"
       "[arrangement] set_loop_start\n[clip_properties] set_clip_looping\n[midi_editing] duplicate_clip_loop\n"
       "[midi_editing] set_clip_loop_points\n[transport_recording] set_song_loop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("list_raw_commands", c.args), (json{{"status", "ok"}, {"content", c.content}})) << c.args;
  }
}

// ---- Strudel code checked by Strudel itself ----

// Evaluates each program as the interface's Strudel host does (transpile, evaluate), without
// audio, and lists the events that begin in its first cycles: beats from the pattern's
// start (one cycle is four beats), the MIDI number of a note, the sample name, the velocity.
const std::string kCheckScript = std::string(kStrudelScriptPrelude) + R"js(const event = (hap) => {
  const v = typeof hap.value === "object" && hap.value !== null ? hap.value : {};
  return {
    begin: hap.whole.begin.valueOf() * 4,
    end: hap.whole.end.valueOf() * 4,
    note: v.note === undefined ? null : typeof v.note === "number" ? v.note : core.noteToMidi(v.note),
    s: v.s ?? null,
    velocity: v.velocity ?? null,
  };
};
for (const { code, cycles } of JSON.parse(readFileSync(programsFile, "utf8"))) {
  let line;
  try {
    const { pattern } = await evaluate(code);
    if (typeof pattern?.queryArc !== "function") throw new Error("not a pattern");
    const haps = pattern.queryArc(0, cycles).filter((hap) => hap.hasOnset());
    line = { ok: true, events: haps.map(event) };
  } catch (e) {
    line = { ok: false, error: String(e?.message ?? e) };
  }
  console.log("result " + JSON.stringify(line));
}
)js";

// Every program's evaluation in Strudel, in order: {"ok", "events"} or {"ok": false, "error"}.
// `cycles` says how many cycles of each are queried. Node and the packages are part of the
// test setup, so their absence is a failure, not a reason to skip.
std::vector<json> EvaluateInStrudel(const std::vector<std::pair<std::string, int>>& programs) {
  std::string node = FindNode();
  std::string modules = testing::StrudelModulesDir();
  if (node.empty() || modules.empty()) {
    ADD_FAILURE() << "node or Strudel's packages are missing from " << testing::ExpectedStrudelModulesDir()
                  << "; scripts/setup installs them into " << VELARION_STRUDEL_MODULES_DIR;
    return {};
  }
  json input = json::array();
  // Results are matched to programs by position alone, so the order of this array is the order the
  // caller can rely on.
  for (const auto& [code, cycles] : programs) input.push_back({{"code", code}, {"cycles", cycles}});
  TempDir dir;
  std::string script = dir.path() + "/check.mjs";
  std::string file = dir.path() + "/programs.json";
  // Both streams are temporaries, closed at the end of their own statement. The files are
  // therefore flushed to disk before node is started to read them.
  std::ofstream(script) << kCheckScript;
  std::ofstream(file) << input.dump();
  ChildProcess check(node, {script, modules, file});
  auto status = check.Wait(120s);
  // An empty status means node was still running after 120 s; a nonzero one means it failed. A
  // program that Strudel rejects is neither: the script catches that and reports it as a result
  // with "ok" false.
  if (!status || *status != 0) {
    ADD_FAILURE() << "node did not finish cleanly: " << check.Stderr();
    return {};
  }
  std::vector<json> results;
  std::string out = check.Stdout();
  // The newline in the search text makes only whole lines that begin with "result " count, so
  // other output from the packages is ignored. The match is 8 characters long, hence the offset to
  // the JSON. Parsing is told not to throw: a damaged line becomes a discarded value, which keeps
  // its place in the list.
  for (size_t at = out.find("\nresult "); at != std::string::npos; at = out.find("\nresult ", at + 1)) {
    size_t begin = at + 8;
    results.push_back(json::parse(out.substr(begin, out.find('\n', begin) - begin), nullptr, false));
  }
  // A result on the very first line has no newline before it and the loop cannot see it. It is cut
  // after 7 characters instead of 8 and put at the front to keep the order.
  if (out.rfind("result ", 0) == 0) {
    results.insert(results.begin(), json::parse(out.substr(7, out.find('\n') - 7), nullptr, false));
  }
  // This check is not fatal and the list is returned as it is, so callers must compare or bound
  // the sizes before they index it by program.
  EXPECT_EQ(results.size(), programs.size()) << out << check.Stderr();
  return results;
}

TEST_F(StrudelToolsEngine, EveryBroadcastProgramEvaluatesInStrudel) {
  Listener ui(port_);
  std::vector<std::string> programs;
  // Every program the interface is handed, up to and including the next evaluation: the
  // pattern updates of other tools are Strudel code as well.
  auto collect = [&] {
    // Messages without code are skipped but still count towards the ten. The bound leaves room for
    // the broadcasts queued by track creation and the grid write, which the first call of collect
    // reads.
    for (int i = 0; i < 10; ++i) {
      json m = ui.Next();
      if (!m["data"].contains("code")) continue;
      programs.push_back(m["data"]["code"]);
      if (m["type"] == "strudel_eval") return;
    }
    ADD_FAILURE() << "no strudel_eval";
  };
  // A second pattern makes the modified code go out as a stack of both.
  auto created = Call("create_midi_track", {{"name", "bass"}});
  ASSERT_EQ(created["status"], "ok") << created;
  auto grid = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "C2|x-x-o---|"}});
  EXPECT_EQ(grid["status"], "ok") << grid;
  // Each of these replaces the code of "main", so the last one, the note pattern, is what the
  // transforms below start from.
  for (const char* code :
       {R"(s("bd bd bd bd"))", R"(stack(s("bd bd bd bd"), s("~ sn ~ sn")))", R"(note("c3 e3 g3").s("sawtooth"))"}) {
    ASSERT_EQ(Call("eval_pattern", {{"code", code}})["status"], "ok");
    collect();
  }
  // The spellings differ on purpose: with a dot, two calls chained, without a dot, and with a
  // space before the dot. They accumulate, so the last program carries all four and must still be
  // valid code.
  for (const char* transform : {".fast(2)", ".rev().gain(0.5)", "slow(2)", " .lpf(800)"}) {
    ASSERT_EQ(Call("modify_pattern", {{"pattern_id", "main"}, {"transform", transform}})["status"], "ok");
    collect();
  }

  std::vector<std::pair<std::string, int>> queries;
  for (const auto& code : programs) queries.emplace_back(code, 2);
  auto results = EvaluateInStrudel(queries);
  // Bounded by both sizes, because a failed run returns an empty list and only records the
  // failure.
  for (size_t i = 0; i < results.size() && i < programs.size(); ++i) {
    EXPECT_EQ(results[i].value("ok", false), true) << programs[i] << ": " << results[i];
    // "silence" is a valid program with no events, so it has to evaluate but is exempt from having
    // to play something.
    if (programs[i] != "silence") {
      EXPECT_FALSE(results[i].value("events", json::array()).empty()) << programs[i];
    }
  }
}

// A note as written, and as Strudel must play it: `sound` is the drum sample name, empty
// for a pitched note.
struct Written {
  // The pitch is filled in for drums too, since the tools are given pitches; the comparison
  // ignores it whenever `sound` is set.
  int pitch = 0;
  // Start and duration are in beats from the start of the clip; four beats make one bar, which is
  // one Strudel cycle.
  double start = 0;
  double duration = 0;
  int velocity = 100;
  std::string sound;
};

// A row is pitch, start, duration, velocity. They share one array of doubles to keep the tables
// short, and the two whole-number columns are cast back.
std::vector<Written> Notes(std::initializer_list<std::array<double, 4>> rows) {
  std::vector<Written> out;
  for (const auto& r : rows) {
    out.push_back({static_cast<int>(r[0]), r[1], r[2], static_cast<int>(r[3]), ""});
  }
  return out;
}

std::vector<Written> Drums(std::vector<Written> notes, const std::map<int, std::string>& sounds) {
  // at() throws for a pitch the map does not name, so a typing slip in a table ends the test
  // instead of passing as a pitched note with an empty sound.
  for (auto& n : notes) n.sound = sounds.at(n.pitch);
  return notes;
}

// Turns the expected notes into the argument add_notes takes. The sound is not passed on: whether
// a pitch becomes a drum is for the engine to decide, and that is what the cases check.
json NoteMaps(const std::vector<Written>& notes) {
  json out = json::array();
  for (const auto& n : notes) {
    out.push_back({{"pitch", n.pitch}, {"start_time", n.start}, {"duration", n.duration}, {"velocity", n.velocity}});
  }
  return out;
}

// Strudel's events against the written notes: the same count, and after sorting both by
// onset and pitch, each at its onset and for its length within the 1/240-beat grid (a
// note shorter than a step lasts one step), with its pitch or drum sound, and its velocity
// when the write's velocities differ (one velocity for all is left to the mixer).
void ExpectEventsMatch(const std::string& name, const json& result, std::vector<Written> want) {
  // One step is about 0.00417 beats. The slack is a full step plus a little for floating point, so
  // rounding to either neighbouring step passes and a shift of two steps does not.
  constexpr double kStep = 1.0 / 240;
  constexpr double kSlack = kStep + 1e-9;
  // A fatal assertion in a helper leaves only the helper: the caller's loop goes on to the next
  // case, so one broken program does not hide the others.
  ASSERT_TRUE(result.value("ok", false)) << name << ": " << result;
  std::vector<json> got(result["events"].begin(), result["events"].end());
  ASSERT_EQ(got.size(), want.size()) << name << ": " << result["events"];
  // With no notes the lambda is never called, so front() is not touched on an empty list and the
  // result is simply true.
  bool one_velocity =
      std::all_of(want.begin(), want.end(), [&](const Written& n) { return n.velocity == want.front().velocity; });
  // A null note sorts as 0 and a null sample as "", so drums that start together are ordered by
  // name. On beat 1 of the basic drum pattern that gives bd, hh, sn.
  auto key = [](const json& e) {
    return std::make_tuple(e["begin"].get<double>(), e["note"].is_null() ? 0 : e["note"].get<int>(),
                           e["s"].is_null() ? "" : e["s"].get<std::string>());
  };
  std::sort(got.begin(), got.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  // This has to be the same order as the key above, drums with pitch 0 included. If the two
  // differed, notes sounding together would be paired wrongly and fail although the music is
  // right.
  std::sort(want.begin(), want.end(), [](const Written& a, const Written& b) {
    return std::make_tuple(a.start, a.sound.empty() ? a.pitch : 0, a.sound) <
           std::make_tuple(b.start, b.sound.empty() ? b.pitch : 0, b.sound);
  });
  for (size_t i = 0; i < want.size(); ++i) {
    const Written& w = want[i];
    const json& e = got[i];
    std::string where = name + ", note " + std::to_string(i) + ": " + e.dump();
    // Exactly one of the two fields must be set: a drum that also carried a note, or a note that
    // also named a sample, fails here.
    if (w.sound.empty()) {
      EXPECT_EQ(e["note"], w.pitch) << where;
      EXPECT_TRUE(e["s"].is_null()) << where;
    } else {
      EXPECT_EQ(e["s"], w.sound) << where;
      EXPECT_TRUE(e["note"].is_null()) << where;
    }
    EXPECT_NEAR(e["begin"].get<double>(), w.start, kSlack) << where;
    // The expected length has a floor of one step: a note written 0.0001 beats long is expected to
    // last about 0.00417.
    EXPECT_NEAR(e["end"].get<double>() - e["begin"].get<double>(), std::max(w.duration, kStep), kSlack) << where;
    // Only notes all at the tools' default velocity are written without one.
    if (one_velocity && w.velocity == 100) {
      EXPECT_TRUE(e["velocity"].is_null()) << where;
    } else {
      EXPECT_NEAR(e["velocity"].get<double>(), w.velocity / 127.0, 0.005) << where;
    }
  }
}

TEST_F(StrudelToolsEngine, WrittenNotesPlayInStrudelAsWritten) {
  const std::map<int, std::string> kit = {{36, "bd"}, {38, "sn"}, {42, "hh"}, {46, "ho"}};
  std::vector<Written> progression;
  const int chords[4][3] = {{60, 64, 67}, {67, 71, 74}, {69, 72, 76}, {65, 69, 72}};
  // One triad per bar, so chord c starts at beat 4c. Each lasts 3.6 beats, nine tenths of its bar,
  // which leaves a rest before the next chord that Strudel has to reproduce.
  for (int c = 0; c < 4; ++c) {
    for (int p : chords[c]) progression.push_back({p, 4.0 * c, 3.6, 90, ""});
  }
  std::vector<Written> basic_drums;
  for (double t : {0.0, 1.0, 2.0, 3.0}) basic_drums.push_back({36, t, 0.2, 100, "bd"});
  for (double t : {1.0, 3.0}) basic_drums.push_back({38, t, 0.2, 100, "sn"});
  // The hats are at 95 against 100 for kick and snare, so this case takes the mixed-velocity
  // branch and every hit must carry its own velocity.
  for (int i = 0; i < 8; ++i) basic_drums.push_back({42, i * 0.5, 0.2, 95, "hh"});
  std::vector<Written> arpeggio;
  // The default octave_range of 2: the triad, then the triad an octave up.
  const int triad_pitches[6] = {60, 64, 67, 72, 76, 79};
  // Sixteen quarter-beat steps fill one bar while the six pitches go round: steps 0, 6 and 12 are
  // all 60, and the last step, 15, is 67 at beat 3.75. A note lasts 0.225, nine tenths of its
  // step.
  for (int k = 0; k < 16; ++k) arpeggio.push_back({triad_pitches[k % 6], k * 0.25, 0.225, 90, ""});
  std::vector<Written> walking = Notes({{36, 0, 0.45, 100},
                                        {38, 0.5, 0.45, 95},
                                        {39, 1, 0.45, 100},
                                        {41, 1.5, 0.45, 95},
                                        {43, 2, 0.45, 100},
                                        {44, 2.5, 0.45, 95},
                                        {46, 3, 0.45, 100},
                                        {48, 3.5, 0.45, 95}});
  // The melody has no gaps and ends exactly on beat 4, so its exact code can be given without a
  // rest: the weights 1, 0.5 and 2.5 add up to the bar.
  const std::vector<Written> melody = Notes({{60, 0, 1, 100}, {64, 1, 0.5, 100}, {67, 1.5, 2.5, 100}});
  const std::vector<Written> triad = Notes({{60, 0, 4, 100}, {64, 0, 4, 100}, {67, 0, 4, 100}});

  struct Case {
    std::string name;
    std::string tool;
    json args;  // besides track_index and clip_index
    std::vector<Written> want;
    std::string code;         // the exact code, when it matters
    bool drum_track = false;  // written to a track made by create_drum_track
  };
  // In the grids one column is half a beat: "KK|x---x---|" has hits in columns 0 and 4, so kicks
  // on beats 0 and 2. On a melodic row repeated letters join into one held note: "oooo----" is a
  // single note of two beats. The Euclidean cases spread their steps over four beats, so 3 hits in
  // 8 steps fall on steps 0, 3 and 6, which are beats 0, 1.5 and 3, and each lasts 0.8 of a step.
  const std::vector<Case> cases = {
      {"contiguous one-bar melody",
       "add_notes",
       {{"notes", NoteMaps(melody)}},
       melody,
       R"(note("c4 e4@0.50 g4@2.50"))"},
      {"triad", "add_notes", {{"notes", NoteMaps(triad)}}, triad, R"(note("[c4,e4,g4]"))"},
      {"I-V-vi-IV", "generate_chord_progression", {{"progression", "I-V-vi-IV"}}, progression, ""},
      {"drum grid",
       "write_midi_grid",
       {{"grid", "KK|x---x---|\nSN|--x---x-|"}},
       Drums(Notes({{36, 0, 0.5, 90}, {36, 2, 0.5, 90}, {38, 1, 0.5, 90}, {38, 3, 0.5, 90}}), kit),
       ""},
      {"accents and ghost notes",
       "write_midi_grid",
       {{"grid", "HH|X.x.X.x.|\nOH|-------o|"}},
       Drums(Notes({{42, 0, 0.5, 120},
                    {42, 0.5, 0.5, 50},
                    {42, 1, 0.5, 90},
                    {42, 1.5, 0.5, 50},
                    {42, 2, 0.5, 120},
                    {42, 2.5, 0.5, 50},
                    {42, 3, 0.5, 90},
                    {42, 3.5, 0.5, 50},
                    {46, 3.5, 0.5, 100}}),
             kit),
       ""},
      {"melodic grid",
       "write_midi_grid",
       {{"grid", "C4|oooo----|\nE4|----OO--|\nG4|----OOOO|"}},
       Notes({{60, 0, 2, 90}, {64, 2, 1, 110}, {67, 2, 2, 110}}),
       ""},
      {"drum pattern", "generate_drum_pattern", json::object(), basic_drums, ""},
      {"Euclidean 3 of 8 on a drum track",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}},
       Drums(Notes({{36, 0, 0.4, 100}, {36, 1.5, 0.4, 100}, {36, 3, 0.4, 100}}), kit),
       "",
       true},
      {"Euclidean 5 of 8 on the snare of a drum track",
       "generate_euclidean_rhythm",
       {{"hits", 5}, {"steps", 8}, {"pitch", 38}},
       Drums(Notes({{38, 0, 0.4, 100}, {38, 1, 0.4, 100}, {38, 1.5, 0.4, 100}, {38, 2.5, 0.4, 100}, {38, 3, 0.4, 100}}),
             kit),
       "",
       true},
      {"Euclidean 7 of 12 on the hi-hat of a drum track",
       "generate_euclidean_rhythm",
       {{"hits", 7}, {"steps", 12}, {"pitch", 42}},
       [] {
         std::vector<Written> v;
         // Twelve steps over four beats make a step a third of a beat, so step 7 starts at beat
         // 2.333. Thirds of a beat fall on the 1/240 grid, 80 steps each.
         for (int step : {0, 2, 3, 5, 7, 8, 10}) v.push_back({42, step / 3.0, 0.8 / 3, 100, "hh"});
         return v;
       }(),
       "",
       true},
      {"Euclidean on middle C of a melodic track stays a note",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}, {"pitch", 60}},
       Notes({{60, 0, 0.4, 100}, {60, 1.5, 0.4, 100}, {60, 3, 0.4, 100}}),
       R"(note("c4@4 ~@11 c4@4 ~@11 c4@4 ~@6"))"},
      {"Euclidean on a kick pitch of a melodic track stays a note",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}},
       Notes({{36, 0, 0.4, 100}, {36, 1.5, 0.4, 100}, {36, 3, 0.4, 100}}),
       ""},
      {"notes added to a drum track play as drums",
       "add_notes",
       {{"notes", NoteMaps(Notes({{36, 0, 0.5, 100}, {38, 1, 0.5, 100}, {36, 2, 0.5, 100}, {38, 3, 0.5, 100}}))}},
       Drums(Notes({{36, 0, 0.5, 100}, {38, 1, 0.5, 100}, {36, 2, 0.5, 100}, {38, 3, 0.5, 100}}), kit),
       "",
       true},
      {"one shared velocity other than the default",
       "add_notes",
       {{"notes", NoteMaps(Notes({{60, 0, 0.5, 40}, {64, 1, 0.5, 40}, {67, 2, 0.5, 40}}))}},
       Notes({{60, 0, 0.5, 40}, {64, 1, 0.5, 40}, {67, 2, 0.5, 40}}),
       R"(note("c4 ~ e4 ~ g4 ~@3").velocity(0.31))"},
      {"Euclidean with a melodic pitch",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}, {"pitch", 84}},
       Notes({{84, 0, 0.4, 100}, {84, 1.5, 0.4, 100}, {84, 3, 0.4, 100}}),
       ""},
      {"arpeggio", "generate_arpeggio", json::object(), arpeggio, ""},
      {"walking bass line", "generate_bass_line", {{"pattern_type", "walking"}}, walking, ""},
      // The reply's length is the loop Strudel plays: a grid's clip longer than its notes
      // rests to its end instead of starting over after the last note's bar.
      {"grid in a longer clip",
       "write_midi_grid",
       {{"grid", "C4|o---------------|"}, {"length", 16}},
       Notes({{60, 0, 0.5, 90}}),
       ""},
      {"a long note under short ones",
       "add_notes",
       {{"notes",
         NoteMaps(Notes({{48, 0, 4, 100}, {64, 0, 1, 100}, {65, 1, 1, 100}, {67, 2, 1, 100}, {69, 3, 1, 100}}))}},
       Notes({{48, 0, 4, 100}, {64, 0, 1, 100}, {65, 1, 1, 100}, {67, 2, 1, 100}, {69, 3, 1, 100}}),
       ""},
      {"a gap",
       "add_notes",
       {{"notes", NoteMaps(Notes({{60, 0, 1, 100}, {62, 2.5, 1, 100}}))}},
       Notes({{60, 0, 1, 100}, {62, 2.5, 1, 100}}),
       ""},
      {"3 bars",
       "add_notes",
       {{"notes", NoteMaps(Notes({{60, 0, 4, 80}, {62, 4, 3, 100}, {64, 8, 2, 110}, {67, 9, 3, 60}}))}},
       Notes({{60, 0, 4, 80}, {62, 4, 3, 100}, {64, 8, 2, 110}, {67, 9, 3, 60}}),
       ""},
      {"tiny durations",
       "add_notes",
       {{"notes", NoteMaps(Notes({{60, 0, 0.004, 100}, {62, 0.5, 0.0001, 100}, {64, 1, 0.01, 100}}))}},
       Notes({{60, 0, 0.004, 100}, {62, 0.5, 0.0001, 100}, {64, 1, 0.01, 100}}),
       ""},
      {"velocities",
       "add_notes",
       {{"notes", NoteMaps(Notes({{60, 0, 1, 127}, {64, 0, 1, 40}, {67, 1, 1, 100}, {72, 2, 2, 1}}))}},
       Notes({{60, 0, 1, 127}, {64, 0, 1, 40}, {67, 1, 1, 100}, {72, 2, 2, 1}}),
       ""},
  };

  // Opened before the first write and shared by all the cases, so no pattern message is missed;
  // what one case leaves unread stays in the queue for the next.
  Listener ui(port_);
  std::vector<std::pair<std::string, int>> programs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The track name doubles as the pattern id, and being different for each case it lets the loop
    // below tell this case's messages from those left over.
    const std::string id = "w" + std::to_string(i);
    // For add_notes and the Euclidean tool the kind of track decides how a pitch plays: 36 is
    // expected as "bd" on a drum track and as note 36 on a melodic one. The drum grids and the
    // drum pattern are expected to give drum sounds on a melodic track too.
    auto created =
        c.drum_track ? Call("create_drum_track", {{"track_name", id}}) : Call("create_midi_track", {{"name", id}});
    ASSERT_NE(created["status"], "error") << created;
    json args = c.args;
    // Each case adds exactly one track to a fresh engine, so the case number is also the track's
    // index. A case that made a second track would shift all the later ones.
    args["track_index"] = i;
    args["clip_index"] = 0;
    auto written = Call(c.tool, args);
    ASSERT_EQ(written["status"], "ok") << c.name << ": " << written;
    // The pattern's last code: clearing writes send "silence" first.
    std::string code;
    for (int tries = 0; tries < 5 && (code.empty() || code == "silence"); ++tries) {
      json m = ui.Next();
      if (m["type"] == "strudel_pattern" && m["data"]["id"] == id) code = m["data"]["code"];
    }
    // Stops the whole test: without code there would be no program for this case, and the later
    // programs would no longer line up with the table.
    ASSERT_FALSE(code.empty() || code == "silence") << c.name;
    // Exact code is compared for a few cases only. In "c4@4 ~@11 c4@4 ~@11 c4@4 ~@6" the weights
    // add up to 40 over a four-beat cycle, a tenth of a beat each, so the notes start at parts 0,
    // 15 and 30, which are beats 0, 1.5 and 3, and last 0.4.
    if (!c.code.empty()) {
      EXPECT_EQ(code, c.code) << c.name;
    }
    // Queried over the bars the reply names, so a loop shorter than the reply says plays
    // its notes again inside them; replies without a length span their notes.
    double end = 0;
    for (const auto& n : c.want) end = std::max(end, n.start + n.duration);
    // Rounds up to whole bars; the small subtraction keeps an end that floating point put just
    // above a bar line from adding a bar. Notes ending on beat 12 give 3 bars, and one ending on
    // 3.975 gives 1.
    int bars = static_cast<int>(std::ceil(end / 4 - 1e-9));
    if (written["data"].contains("bar_count")) bars = written["data"]["bar_count"].get<int>();
    programs.emplace_back(code, bars);
  }

  // All the programs go through one run of node, which is why they are collected first and checked
  // in a second loop.
  auto results = EvaluateInStrudel(programs);
  // Fatal, because the loop below indexes the results by case number.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    ExpectEventsMatch(cases[i].name + " " + programs[i].first, results[i], cases[i].want);
}

// The last code a pattern was given, as get_patterns lists it.
std::string PatternCode(const json& listed, const std::string& id) {
  // The reply must hold data.patterns: the json is const here, so a missing key cannot be created
  // on access. An id that is not listed gives "", as does an entry without code.
  for (const auto& p : listed["data"]["patterns"]) {
    if (p.value("id", "") == id) return p.value("code", "");
  }
  return "";
}

// Strudel's onsets of `result` in each of the first `cycles` cycles.
std::vector<int> OnsetsPerCycle(const json& result, int cycles) {
  // A program that failed to evaluate has no events and counts as zero in each cycle, which the
  // callers' checks then reject.
  std::vector<int> per(static_cast<size_t>(cycles), 0);
  for (const auto& e : result.value("events", json::array())) {
    // Beats become a cycle number by dropping the fraction: beat 6 is 1.5, so cycle 1. The small
    // addition keeps an onset computed a hair under a bar line from being counted in the cycle
    // before it.
    auto cycle = static_cast<size_t>(e["begin"].get<double>() / 4 + 1e-9);
    if (cycle < per.size()) ++per[cycle];
  }
  return per;
}

TEST_F(StrudelToolsEngine, GeneratedPartsPlayInEveryCycle) {
  ASSERT_EQ(Call("create_midi_track", {{"name", "arp"}})["status"], "ok");
  ASSERT_EQ(Call("create_midi_track", {{"name", "grid"}})["status"], "ok");
  // 0.3-beat notes do not divide the bar: the clip stays one bar, the last note cut at its end.
  auto arp = Call("generate_arpeggio", {{"track_index", 0}, {"clip_index", 0}, {"note_length", 0.3}});
  ASSERT_EQ(arp["status"], "ok") << arp;
  auto grid = Call("write_midi_grid", {{"track_index", 1}, {"clip_index", 0}, {"grid", "KK|x---x---x---x---|"}});
  ASSERT_EQ(grid["status"], "ok") << grid;
  auto listed = Call("get_patterns");
  // Four cycles are more than either clip is long, so the second pass of each loop is checked as
  // well: a loop of the wrong length would show up as a silent or uneven cycle.
  auto results = EvaluateInStrudel({{PatternCode(listed, "arp"), 4}, {PatternCode(listed, "grid"), 4}});
  ASSERT_EQ(results.size(), 2u);
  // Only that something starts in each cycle is required, since with notes of 0.3 beats the exact
  // count is not what this test is about.
  for (int n : OnsetsPerCycle(results[0], 4)) EXPECT_GT(n, 0) << PatternCode(listed, "arp");
  // A 16-step row is two bars: kicks on beats 0, 2, 4 and 6, two in each cycle.
  EXPECT_EQ(OnsetsPerCycle(results[1], 4), (std::vector<int>{2, 2, 2, 2})) << PatternCode(listed, "grid");
}

TEST_F(StrudelToolsEngine, NotesAreAddedReadAndRestoredAndHandCodeIsLeftAlone) {
  // "main" is also the pattern eval_pattern writes: hand code then replaces notes.
  ASSERT_EQ(Call("create_midi_track", {{"name", "main"}})["status"], "ok");
  // Adds a single one-beat note per call, so that two calls show whether the second keeps what the
  // first wrote.
  auto add = [&](int pitch, double start) {
    return Call("add_notes",
                {{"track_index", 0},
                 {"clip_index", 0},
                 {"notes", {{{"pitch", pitch}, {"start_time", start}, {"duration", 1}, {"velocity", 100}}}}});
  };
  ASSERT_EQ(add(60, 0)["status"], "ok");
  ASSERT_EQ(add(67, 2)["status"], "ok");
  // Both notes are in the code and read back.
  auto read = Call("get_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
  ASSERT_EQ(read["status"], "ok") << read;
  // The code after both additions is kept as the reference that the restore has to bring back,
  // character for character.
  const std::string first = PatternCode(Call("get_patterns"), "main");

  // A grid replaces the notes after a snapshot; restoring brings the first notes back.
  auto grid = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "E4|x-x-x-x-|"}});
  ASSERT_EQ(grid["status"], "ok") << grid;
  // Without this check the restore could pass by doing nothing: the grid must really have changed
  // the code first.
  EXPECT_NE(PatternCode(Call("get_patterns"), "main"), first);
  auto restored = Call("restore_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
  ASSERT_EQ(restored["status"], "ok") << restored;
  EXPECT_EQ(PatternCode(Call("get_patterns"), "main"), first);
  // Equal text alone would also hold if both copies lacked a note. Evaluating the code shows that
  // 60 on beat 0 and 67 on beat 2 are both in it.
  auto results = EvaluateInStrudel({{first, 1}});
  ASSERT_EQ(results.size(), 1u);
  ExpectEventsMatch("two add_notes, grid, restore", results[0], Notes({{60, 0, 1, 100}, {67, 2, 1, 100}}));

  // The mixer's calls keep the notes readable and read back as set.
  ASSERT_EQ(Call("set_track_volume", {{"track_index", 0}, {"volume", 0.5}})["status"], "ok");
  auto mixer = Call("get_mixer_state", {{"track_index", 0}});
  EXPECT_EQ(mixer["status"], "ok") << mixer;
  EXPECT_NE(mixer.value("content", "").find("\"volume\": 0.5"), std::string::npos) << mixer;
  // This tool has to read the notes back, so its success after the volume change shows that a
  // pattern with mixer settings is still understood as notes and not taken for hand-written code.
  EXPECT_EQ(Call("humanize_notes", {{"track_index", 0}, {"clip_index", 0}})["status"], "ok");
  // Track 0 is the only one in this test, so index 5 has to be refused instead of being given
  // default values.
  EXPECT_EQ(Call("get_mixer_state", {{"track_index", 5}})["status"], "error");

  // Code written by hand is not notes: tools that must read it refuse and leave it as it is.
  ASSERT_EQ(Call("eval_pattern", {{"code", R"(s("bd*4"))"}})["status"], "ok");
  const json hand_track = {{"track_index", 0}, {"clip_index", 0}};
  // Two of these tools would write and two only read; the same refusal is expected from each, with
  // the promise that nothing was changed found somewhere in the reply.
  for (const char* tool : {"restore_clip_notes", "humanize_notes", "get_clip_notes", "read_midi_grid"}) {
    auto r = Call(tool, hand_track);
    EXPECT_EQ(r["status"], "error") << tool << ": " << r;
    EXPECT_NE(r.dump().find("nothing was changed"), std::string::npos) << tool << ": " << r;
  }
  // Adding is refused too: the new note cannot be merged into code that is not notes, and writing
  // it would lose what the user typed.
  EXPECT_EQ(Call("add_notes", {{"track_index", 0},
                               {"clip_index", 0},
                               {"notes", {{{"pitch", 60}, {"start_time", 0}, {"duration", 1}}}}})["status"],
            "error");
  // Checks the promise in the refusals: after five refused calls the hand-written code is the
  // same, character for character.
  EXPECT_EQ(PatternCode(Call("get_patterns"), "main"), R"(s("bd*4"))");
}

TEST_F(StrudelToolsEngine, CallsStrudelCannotCarryOutFail) {
  ASSERT_EQ(Call("create_midi_track", {{"name", "empty"}})["status"], "ok");
  // Only an empty pattern: nothing to play.
  EXPECT_EQ(Call("play")["status"], "error");
  // The refused play must not leave the transport marked as playing. This searches the printed
  // JSON for the flag, so it holds for a false value and for an absent one.
  EXPECT_EQ(Call("get_transport_state").value("content", "").find("\"is_playing\": true"), std::string::npos);
  ASSERT_EQ(Call("eval_pattern", {{"code", R"(s("bd*4"))"}})["status"], "ok");
  // Each of these must be answered with an error instead of an "ok" that did nothing, so that the
  // caller does not believe the change took place.
  const std::vector<std::pair<std::string, json>> calls = {
      {"undo", json::object()},
      {"redo", json::object()},
      {"set_loop", {{"start", 0}, {"length", 8}, {"enabled", true}}},
      {"set_playback_position", {{"position", 16}}},
      {"set_track_color", {{"track_index", 1}, {"color", 3}}},
  };
  for (const auto& [tool, args] : calls) {
    auto r = Call(tool, args);
    EXPECT_EQ(r["status"], "error") << tool << ": " << r;
  }
  EXPECT_EQ(PatternCode(Call("get_patterns"), "main"), R"(s("bd*4"))");
  auto drums = Call("create_drum_track", {{"track_name", "kit"}});
  EXPECT_EQ(drums["status"], "ok") << drums;
  // The whole reply is searched, not just its text, so the word may not turn up in the data
  // either.
  EXPECT_EQ(drums.dump().find("browser"), std::string::npos) << drums;
}

// ---- Ableton Live ----

using Action = FakeLinePeer::Action;

// The Remote Script's side: two tracks, "Drums" with a clip in slot 0 only.
Action RemoteScript(const std::string& line) {
  json cmd = json::parse(line, nullptr, false);
  std::string type = cmd.is_object() ? cmd.value("type", "") : "";
  json result = json::object();
  if (type == "get_track_info") {
    // Without a track_index the value is -1, which gets the answer of the second track; any index
    // other than 0 is "Keys" with no slots.
    int track = cmd["params"].value("track_index", -1);
    if (track == 0) {
      result = {{"name", "Drums"},
                {"clip_slots",
                 {{{"index", 0}, {"has_clip", true}, {"clip", {{"name", "Beat"}, {"length", 4}}}},
                  {{"index", 1}, {"has_clip", false}}}}};
    } else {
      result = {{"name", "Keys"}, {"clip_slots", json::array()}};
    }
  } else if (type == "get_playing_clips") {
    result = {{"clips", {{{"track_index", 0}, {"clip_index", 0}}}}};
  } else if (type == "get_session_info") {
    result = {{"tempo", 120}};
  }
  Action a;
  a.replies = {json{{"status", "success"}, {"result", result}}.dump()};
  return a;
}

class FixedPortsArrangement : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<FakeVstDevice>(
        [](const FakeVstDevice::Datagram&) {
          return std::vector<std::string>{FakeVstDevice::Reply({{"ok", true}})};
        },
        9883);
    peer_ = std::make_unique<FakeLinePeer>(RemoteScript);
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "ableton", "-daw-port", std::to_string(peer_->port()), "-port",
                                 std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 15s)) << engine_->Stderr();
  }

  json Call(const std::string& tool, const json& args = json::object()) { return CallTool(port_, tool, args); }

  // The commands the Remote Script received since the last call of Sent, as {type, params};
  // the session reads the link makes to prove itself in step are left out.
  std::vector<json> Sent() {
    // Lines() holds everything since the start, and seen_ marks how far earlier calls read. Each
    // call thus reports one tool call's commands, provided it is made after every tool call.
    auto lines = peer_->Lines();
    std::vector<json> out;
    for (size_t i = seen_; i < lines.size(); ++i) {
      if (lines[i] != R"({"type":"get_session_info"})") out.push_back(json::parse(lines[i]));
    }
    // Moves past the skipped session reads as well, so they are not looked at again.
    seen_ = lines.size();
    return out;
  }

  TempDir home_;
  std::unique_ptr<FakeVstDevice> device_;
  std::unique_ptr<FakeLinePeer> peer_;
  size_t seen_ = 0;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

// For commands sent with parameters. Those that go out without a "params" key are written as plain
// objects in the tables, since an empty params object would not compare equal.
json Cmd(const std::string& type, const json& params) { return {{"type", type}, {"params", params}}; }

TEST_F(FixedPortsArrangement, StrudelToolsAreRefusedAndNothingReachesLive) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"eval_pattern", {{"code", "s(\"bd*4\")"}}},
      {"get_patterns", json::object()},
      {"modify_pattern", {{"pattern_id", "main"}, {"transform", ".fast(2)"}}},
      {"hush", json::object()},
      {"set_viz_mode", {{"mode", "scope"}}},
  };
  for (const auto& [tool, args] : calls) {
    EXPECT_EQ(Call(tool, args), (json{{"status", "error"}, {"content", tool + " is only available in Strudel mode"}}));
  }
  // Checked once after all the calls, as the list covers everything since the start: a single
  // command that slipped through from any of them would be in it.
  EXPECT_EQ(Sent(), std::vector<json>{});
}

TEST_F(FixedPortsArrangement, DeletingAsksFirstAndOtherTimeOperationsGoStraightThrough) {
  struct Case {
    std::string tool;
    json args;
    std::string status;
    std::string content;  // empty: not compared
    std::vector<json> sent;
  };
  const std::string delete_time_question =
      "This will delete time from beat 8.00 (duration 4.00 beats). Set confirm=true to proceed.";
  const std::vector<Case> cases = {
      {"delete_clip",
       {{"track_index", 0}, {"slot_index", 0}},
       "error",
       "Tool \"delete_clip\" missing required parameters: confirm",
       {}},
      {"delete_clip",
       {{"track_index", 0}, {"slot_index", 0}, {"confirm", false}},
       "error",
       "Deletion requires confirm=true",
       {}},
      {"delete_clip",
       {{"track_index", 0}, {"slot_index", 0}, {"confirm", "true"}},
       "error",
       R"(Tool "delete_clip": confirm must be true or false, got the string "true")",
       {}},
      {"delete_clip",
       {{"track_index", 0}, {"slot_index", 0}, {"confirm", true}},
       "ok",
       "Clip deleted: Track 0 (Drums), slot 0",
       {Cmd("delete_clip", {{"clip_index", 0}, {"track_index", 0}}), Cmd("get_track_info", {{"track_index", 0}})}},
      {"arrangement_time_ops",
       {{"action", "delete_time"}, {"start_time", 8}, {"duration", 4}},
       "needs_confirmation",
       "",
       {}},
      {"arrangement_time_ops",
       {{"action", "insert_silence"}, {"start_time", 8}, {"duration", 4}},
       "ok",
       "Arrangement time operation 'insert_silence' completed",
       {Cmd("insert_silence", {{"duration", 4}, {"start_time", 8}})}},
      {"arrangement_time_ops",
       {{"action", "delete_track"}, {"start_time", 0}, {"duration", 1}, {"confirm", true}},
       "error",
       R"(Tool "arrangement_time_ops": action must be one of "insert_silence", "delete_time", "duplicate_time", got the string "delete_track")",
       {}},
      {"arrangement_time_ops",
       {{"action", "delete_time"}, {"start_time", 8}, {"duration", 4}, {"confirm", true}},
       "ok",
       "Arrangement time operation 'delete_time' completed",
       {Cmd("delete_time", {{"duration", 4}, {"start_time", 8}})}},
      {"raw_command", {{"command", "delete_track"}, {"params", {{"track_index", 1}}}}, "needs_confirmation", "", {}},
      {"raw_command",
       {{"command", "delete_track"}, {"params", {{"track_index", 1}}}, {"confirm", true}},
       "ok",
       "{}",
       {Cmd("delete_track", {{"track_index", 1}})}},
  };
  for (const auto& c : cases) {
    auto r = Call(c.tool, c.args);
    EXPECT_EQ(r["status"], c.status) << c.tool << " " << c.args << " " << r;
    // An empty expected text means the wording is not compared in that row; the status and the
    // commands sent still are.
    if (!c.content.empty()) {
      EXPECT_EQ(r["content"], c.content) << c.tool << " " << c.args;
    }
    // Read after every row, so the list holds this call's commands alone. An empty list in a
    // refusal row means that nothing reached Live.
    EXPECT_EQ(Sent(), c.sent) << c.tool << " " << c.args;
  }
  // Here the question itself is compared, inside the reply's data. Beats are printed with two
  // decimals, so the numbers 8 and 4 appear as 8.00 and 4.00.
  auto asked = Call("arrangement_time_ops", {{"action", "delete_time"}, {"start_time", 8}, {"duration", 4}});
  EXPECT_EQ(
      asked["data"],
      (json{{"status", "needs_confirmation"}, {"action", "arrangement_time_ops"}, {"message", delete_time_question}}));
}

TEST_F(FixedPortsArrangement, SessionClipsReachLiveAndEmptySlotsAreNotDuplicated) {
  struct Case {
    std::string tool;
    json args;
    json result;
    std::vector<json> sent;
  };
  // The track read that gives the replies their "Track 0 (Drums)". It is in several rows, and its
  // place in each list is checked too.
  const json info0 = Cmd("get_track_info", {{"track_index", 0}});
  // For duplication the first track read comes before any change and shows whether the slot holds
  // a clip. Slot 1 is empty, so only reads are sent; slot 0 has one, so the duplicate command
  // follows, with arrangement_position sent as "time". In the last row the name given does not fit
  // the index: track 1 is "Keys", so the call is refused after reads alone, even though a track
  // called "Drums" exists at index 0.
  const std::vector<Case> cases = {
      {"fire_clip",
       {{"track_index", 0}, {"slot_index", 0}},
       {{"status", "ok"}, {"content", "Clip fired: Track 0 (Drums), slot 0"}},
       {Cmd("fire_clip", {{"clip_index", 0}, {"track_index", 0}}), info0}},
      {"get_playing_clips",
       json::object(),
       {{"status", "ok"},
        {"content", "{\n  \"clips\": [\n    {\n      \"clip_index\": 0,\n      \"track_index\": 0\n    }\n  ]\n}"},
        {"data", {{"clips", {{{"clip_index", 0}, {"track_index", 0}}}}}}},
       {json{{"type", "get_playing_clips"}}}},
      {"duplicate_to_arrangement",
       {{"track_index", 0}, {"clip_index", 1}, {"arrangement_position", 16}},
       {{"status", "error"},
        {"content",
         "No clip in slot 1 on Track 0 (Drums). Use get_clips to check which slots have clips before duplicating."}},
       {info0, info0}},
      {"duplicate_to_arrangement",
       {{"track_index", 0}, {"clip_index", 0}, {"arrangement_position", 16}},
       {{"status", "ok"}, {"content", "Clip from Track 0 (Drums) slot 0 duplicated to arrangement"}},
       {info0, Cmd("duplicate_clip_to_arrangement", {{"clip_index", 0}, {"time", 16}, {"track_index", 0}}), info0}},
      {"create_arrangement_clip",
       {{"track_index", 1}, {"track_name", "drums"}, {"start_time", 0}, {"length", 4}},
       {{"status", "error"},
        {"content", "Track 1 is \"Keys\", not \"drums\". Call get_tracks to find the correct index."}},
       {Cmd("get_track_info", {{"track_index", 1}}), json{{"type", "get_all_tracks_info"}}}},
  };
  for (const auto& c : cases) {
    // The whole reply is compared, so a changed text, a changed status or an extra field each fail
    // the row.
    EXPECT_EQ(Call(c.tool, c.args), c.result) << c.tool << " " << c.args;
    EXPECT_EQ(Sent(), c.sent) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace velarion::testing
