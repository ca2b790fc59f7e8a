// The arrangement, view, raw command and Strudel tools driven through the built engine's
// WebSocket: on Strudel with interfaces listening for its broadcasts, and on Ableton Live
// with a stand-in Remote Script. Engines started with "-daw ableton" bind the VST bridge's
// fixed UDP port, so those tests are FixedPorts* and take turns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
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
  auto reply = client.ReadType("tool_result", 15s);
  EXPECT_TRUE(reply) << tool;
  return reply ? (*reply)["result"] : json();
}

bool Known(const json& result) { return result.value("message", "").rfind("unknown tool", 0) != 0; }

// An interface that listens for the Strudel adapter's messages.
class Listener {
 public:
  explicit Listener(int port) : client_(port) {
    client_.SendJson({{"type", "ping"}});
    EXPECT_TRUE(client_.ReadType("pong"));
  }
  // The next strudel_* message; other traffic is skipped.
  json Next() {
    for (int i = 0; i < 50; ++i) {
      auto m = client_.ReadJson(10s);
      if (!m) break;
      if ((*m).value("type", "").rfind("strudel_", 0) == 0) return *m;
    }
    ADD_FAILURE() << "no strudel message";
    return json();
  }

 private:
  WsClient client_;
};

json Eval(const std::string& code) { return {{"type", "strudel_eval"}, {"data", {{"code", code}}}}; }

class StrudelToolsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 15s)) << engine_->Stderr();
  }
  json Call(const std::string& tool, const json& args = json::object()) { return CallTool(port_, tool, args); }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(StrudelToolsEngine, PatternsPlayListTransformAndHushOnEveryInterface) {
  Listener a(port_), b(port_);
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
  r = Call("get_patterns");
  EXPECT_EQ(r["content"], "1 pattern(s) active");
  EXPECT_EQ(r["data"], (json{{"patterns", {{{"id", "main"}, {"index", 0}, {"code", layered}}}}}));

  r = Call("modify_pattern", {{"pattern_id", "main"}, {"transform", ".fast(2)"}});
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["content"], "Pattern 'main' modified");
  EXPECT_EQ(r["data"], (json{{"code", layered + ".fast(2)"}}));
  expect_both(Eval(layered + ".fast(2)"));
  r = Call("modify_pattern", {{"pattern_id", "main"}, {"transform", "rev()"}});
  EXPECT_EQ(r["data"], (json{{"code", layered + ".fast(2).rev()"}}));
  expect_both(Eval(layered + ".fast(2).rev()"));

  r = Call("hush");
  EXPECT_EQ(r, (json{{"status", "ok"}, {"content", "All patterns silenced"}}));
  expect_both({{"type", "strudel_hush"}, {"data", json::object()}});
  r = Call("get_patterns");
  EXPECT_EQ(r["content"], "1 pattern(s) active");
  EXPECT_EQ(r["data"]["patterns"][0]["code"], layered + ".fast(2).rev()");

  // Refusals send nothing: the next message either interface sees is the later good call's.
  struct Refusal {
    std::string tool;
    json args;
    std::string content;
  };
  const std::vector<Refusal> refusals = {
      {"eval_pattern", {{"code", ""}}, "Strudel error: no code provided"},
      {"eval_pattern", {{"code", 5}}, "Strudel error: no code provided"},
      {"modify_pattern", {{"pattern_id", "drums"}, {"transform", ".rev()"}}, "Failed: unknown pattern: drums"},
      {"set_viz_mode", {{"mode", "Scope"}}, "Invalid viz mode 'Scope'. Use one of: pianoroll, scope, spectrum"},
      {"set_viz_mode", {{"mode", nullptr}}, "Invalid viz mode ''. Use one of: pianoroll, scope, spectrum"},
  };
  for (const auto& f : refusals) {
    EXPECT_EQ(Call(f.tool, f.args), (json{{"status", "error"}, {"content", f.content}})) << f.tool << " " << f.args;
  }
  r = Call("set_viz_mode", {{"mode", "spectrum"}});
  EXPECT_EQ(r, (json{{"status", "ok"}, {"content", "Visualization switched to spectrum"}}));
  expect_both({{"type", "strudel_viz"}, {"data", {{"mode", "spectrum"}}}});
  EXPECT_EQ(Call("get_patterns")["data"]["patterns"].size(), 1u);
}

TEST_F(StrudelToolsEngine, SessionViewToolsAreRefusedWithTheCapabilityText) {
  for (const char* tool : {"fire_clip", "stop_clip", "get_clips", "delete_clip", "stop_all_clips", "get_playing_clips",
                           "select_scene", "set_clip_follow_actions", "duplicate_to_arrangement"}) {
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
       {{"status", "ok"}, {"content", "View switched to \"mixer\""}}},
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
  ASSERT_EQ(text.rfind(header, 0), 0u) << text;
  std::vector<std::string> lines;
  for (size_t at = header.size(); at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 126u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"[arrangement] delete_time", "[arrangement] duplicate_clip_to_arrangement",
                                      "[arrangement] duplicate_time"}));
  EXPECT_EQ(lines.back(), "[vst_bridge] set_vst_preset");
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

  struct Case {
    json args;
    std::string content;
  };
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

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/usr/local/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (!dirs.substr(at, end - at).empty() && std::filesystem::exists(candidate)) return candidate.string();
    at = end + 1;
  }
  return "";
}

// The folder whose node_modules holds @strudel/core, @strudel/mini and @strudel/transpiler:
// VELARION_STRUDEL_MODULES, else strudel_check beside this file (installed by the setup
// script from its lock file).
std::string StrudelModules() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("VELARION_STRUDEL_MODULES")) candidates.emplace_back(env);
  candidates.push_back(std::filesystem::path(__FILE__).parent_path() / "strudel_check");
  for (const auto& dir : candidates) {
    if (std::filesystem::exists(dir / "node_modules" / "@strudel" / "transpiler" / "package.json")) return dir.string();
  }
  return "";
}

// Evaluates each program as the interface's Strudel host does (transpile, evaluate, query a
// cycle), without audio. @kabelsalat/web, a dependency of @strudel/core, names a browser
// bundle as its main file, so its ES module build is loaded in its place.
constexpr const char* kCheckScript = R"js(
import { createRequire, register } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { readFileSync } from "node:fs";
const [modules, codesFile] = process.argv.slice(2);
const hook = `export async function resolve(specifier, context, next) {
  if (specifier === "@kabelsalat/web") return next("@kabelsalat/web/dist/index.mjs", context);
  return next(specifier, context);
}`;
register("data:text/javascript," + encodeURIComponent(hook), pathToFileURL(join(modules, "/")));
const require = createRequire(join(modules, "resolve-from-here.js"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const core = await load("@strudel/core");
const mini = await load("@strudel/mini");
const { evaluate } = await load("@strudel/transpiler");
await core.evalScope(core, mini);
for (const code of JSON.parse(readFileSync(codesFile, "utf8"))) {
  try {
    const { pattern } = await evaluate(code);
    if (typeof pattern?.queryArc !== "function") throw new Error("not a pattern");
    pattern.queryArc(0, 2);
    console.log("verdict ok");
  } catch (e) {
    console.log("verdict bad " + JSON.stringify(code) + ": " + String(e?.message ?? e).replace(/\n/g, " "));
  }
}
)js";

TEST_F(StrudelToolsEngine, EveryBroadcastProgramEvaluatesInStrudel) {
  std::string node = FindProgram("node");
  std::string modules = StrudelModules();
  if (node.empty() || modules.empty()) GTEST_SKIP() << "node or the Strudel packages are not installed";

  Listener ui(port_);
  std::vector<std::string> programs;
  // Every program the interface is handed, up to and including the next evaluation: the
  // pattern updates of other tools are Strudel code as well.
  auto collect = [&] {
    for (int i = 0; i < 10; ++i) {
      json m = ui.Next();
      if (!m["data"].contains("code")) continue;
      programs.push_back(m["data"]["code"]);
      if (m["type"] == "strudel_eval") return;
    }
    ADD_FAILURE() << "no strudel_eval";
  };
  // A second pattern makes the modified code go out as a stack of both.
  if (Known(Call("create_midi_track", {{"name", "bass"}}))) {
    auto grid = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "C2|x-x-o---|"}});
    EXPECT_EQ(grid["status"], "ok") << grid;
  }
  for (const char* code :
       {R"(s("bd bd bd bd"))", R"(stack(s("bd bd bd bd"), s("~ sn ~ sn")))", R"(note("c3 e3 g3").s("sawtooth"))"}) {
    ASSERT_EQ(Call("eval_pattern", {{"code", code}})["status"], "ok");
    collect();
  }
  for (const char* transform : {".fast(2)", ".rev().gain(0.5)", "slow(2)", " .lpf(800)"}) {
    ASSERT_EQ(Call("modify_pattern", {{"pattern_id", "main"}, {"transform", transform}})["status"], "ok");
    collect();
  }

  TempDir dir;
  std::string script = dir.path() + "/check.mjs";
  std::string codes = dir.path() + "/codes.json";
  std::ofstream(script) << kCheckScript;
  std::ofstream(codes) << json(programs).dump();
  ChildProcess check(node, {script, modules, codes});
  auto status = check.Wait(120s);
  ASSERT_TRUE(status) << "node did not finish";
  ASSERT_EQ(*status, 0) << check.Stderr();
  std::vector<std::string> verdicts;
  std::string out = check.Stdout();
  for (size_t at = out.find("verdict "); at != std::string::npos; at = out.find("verdict ", at + 1)) {
    verdicts.push_back(out.substr(at + 8, out.find('\n', at) - at - 8));
  }
  ASSERT_EQ(verdicts.size(), programs.size()) << out << check.Stderr();
  for (size_t i = 0; i < programs.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << programs[i];
}

// ---- Ableton Live ----

using Action = FakeLinePeer::Action;

// The Remote Script's side: two tracks, "Drums" with a clip in slot 0 only.
Action RemoteScript(const std::string& line) {
  json cmd = json::parse(line, nullptr, false);
  std::string type = cmd.is_object() ? cmd.value("type", "") : "";
  json result = json::object();
  if (type == "get_track_info") {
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

  // The commands the Remote Script received since the last call of Sent, as {type, params}.
  std::vector<json> Sent() {
    auto lines = peer_->Lines();
    std::vector<json> out;
    for (size_t i = seen_; i < lines.size(); ++i) out.push_back(json::parse(lines[i]));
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
       "Deletion requires confirm=true",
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
       "Unknown time operation: delete_track",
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
    if (!c.content.empty()) {
      EXPECT_EQ(r["content"], c.content) << c.tool << " " << c.args;
    }
    EXPECT_EQ(Sent(), c.sent) << c.tool << " " << c.args;
  }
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
  const json info0 = Cmd("get_track_info", {{"track_index", 0}});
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
    EXPECT_EQ(Call(c.tool, c.args), c.result) << c.tool << " " << c.args;
    EXPECT_EQ(Sent(), c.sent) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace velarion::testing
