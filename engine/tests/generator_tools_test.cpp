// Drives the generator tools of the built engine over its WebSocket: on Strudel, and
// against a stand-in for the Ableton Live Remote Script that records every command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

// Runs one tool on a new client (each client has its own call-rate allowance) and answers
// the tool_result together with every message that arrived before it.
struct Call {
  json result;
  std::vector<json> before;
};

Call RunTool(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  Call call;
  for (int i = 0; i < 50; ++i) {
    auto m = client.ReadJson(std::chrono::seconds(10));
    if (!m) break;
    if ((*m)["type"] == "tool_result") {
      call.result = (*m)["result"];
      break;
    }
    call.before.push_back(*m);
  }
  return call;
}

class Engine {
 public:
  explicit Engine(std::vector<std::string> daw_args) {
    port_ = FreePort();
    daw_args.insert(daw_args.end(), {"-port", std::to_string(port_)});
    child_ = std::make_unique<ChildProcess>(VELARION_GO_BINARY, daw_args,
                                            std::map<std::string, std::string>{{"HOME", home_.path()}});
  }
  bool Ready() { return child_->WaitForStderr("Velarion server ready"); }
  int port() const { return port_; }
  std::string Stderr() { return child_->Stderr(); }

 private:
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

TEST(GeneratorToolsStrudel, ScalesAndChordProgression) {
  Engine engine({"-daw", "strudel"});
  ASSERT_TRUE(engine.Ready()) << engine.Stderr();

  auto scales = RunTool(engine.port(), "get_scales", json::object());
  EXPECT_EQ(scales.result["status"], "ok");
  EXPECT_EQ(scales.result["data"]["count"], 20);
  EXPECT_EQ(scales.result["data"]["scales"].front(), "aeolian");
  EXPECT_EQ(scales.result["data"]["scales"].back(), "whole_tone");

  auto bad = RunTool(engine.port(), "generate_chord_progression",
                     {{"track_index", 0}, {"clip_index", 0}, {"progression", "I-VIII"}});
  EXPECT_EQ(bad.result["status"], "error");
  EXPECT_EQ(bad.result["content"].get<std::string>().rfind(
                "Failed to parse progression: chord \"VIII\": unknown roman numeral \"VIII\" (numerals are I-VII", 0),
            0u)
      << bad.result;

  auto track = RunTool(engine.port(), "create_midi_track", {{"name", "keys"}});
  if (track.result["status"] != "ok") GTEST_SKIP() << "create_midi_track is not available: " << track.result;

  auto chords = RunTool(engine.port(), "generate_chord_progression",
                        {{"track_index", 0}, {"clip_index", 0}, {"progression", "I-V-vi-IV"}});
  ASSERT_EQ(chords.result["status"], "ok") << chords.result;
  EXPECT_EQ(chords.result["data"]["note_count"], 12);
  auto pattern = std::find_if(chords.before.begin(), chords.before.end(),
                              [](const json& m) { return m["type"] == "strudel_pattern"; });
  ASSERT_NE(pattern, chords.before.end());
  // The four chords, root position, one after another: C, G, Am, F.
  std::string code = (*pattern)["data"]["code"];
  size_t at = 0;
  for (const char* name : {"c4", "e4", "g4", "g4", "b4", "d5", "a4", "c5", "e5", "f4", "a4", "c5"}) {
    at = code.find(name, at);
    ASSERT_NE(at, std::string::npos) << name << " in " << code;
    at += 2;
  }
}

// Answers every command as the Remote Script would; clip notes come from `clip_notes`.
FakeLinePeer::Action AbletonReply(const std::string& line, const json& clip_notes) {
  auto request = json::parse(line, nullptr, false);
  json result = json::object();
  if (request.is_object() && request.value("type", "") == "get_clip_notes") result = {{"notes", clip_notes}};
  if (request.is_object() && request.value("type", "") == "get_track_info") result = {{"name", "Keys"}};
  if (request.is_object() && request.value("type", "") == "get_session_info") result = {{"tempo", 120}};
  FakeLinePeer::Action action;
  action.replies = {json{{"status", "success"}, {"result", result}}.dump()};
  return action;
}

std::vector<json> Commands(const FakeLinePeer& peer, const std::string& type) {
  std::vector<json> out;
  for (const auto& line : peer.Lines()) {
    auto request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("type", "") == type) out.push_back(request["params"]);
  }
  return out;
}

// Generated clips on Live are whole bars that hold every note: a clip_length is rounded up
// to bars and a note reaching past the end is cut there.
TEST(FixedPortsGeneratorToolsAbleton, GeneratedClipsAreWholeBarsHoldingEveryNote) {
  FakeLinePeer peer([&](const std::string& line) { return AbletonReply(line, json::array()); });
  Engine engine({"-daw", "ableton", "-daw-port", std::to_string(peer.port())});
  ASSERT_TRUE(engine.Ready()) << engine.Stderr();
  const struct {
    const char* tool;
    json args;
    double length;
  } cases[] = {
      {"generate_arpeggio", {{"note_length", 0.3}}, 4},
      {"generate_arpeggio", {{"note_length", 0.3}, {"clip_length", 4.17}}, 8},
      {"generate_bass_line", {{"pattern_type", "syncopated"}, {"clip_length", 6}}, 8},
      {"generate_chord_progression", {{"progression", "I-V-vi-IV"}, {"note_length", 3}}, 12},
      {"write_midi_grid", {{"grid", "KK|x---x---x---x---|"}}, 8},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    json args = c.args;
    args["track_index"] = 0;
    args["clip_index"] = 0;
    auto written = RunTool(engine.port(), c.tool, args);
    ASSERT_EQ(written.result["status"], "ok") << c.tool << ": " << written.result;
    auto created = Commands(peer, "create_clip");
    auto added = Commands(peer, "add_notes_to_clip");
    ASSERT_EQ(created.size(), seen + 1) << c.tool;
    ASSERT_EQ(added.size(), seen + 1) << c.tool;
    EXPECT_DOUBLE_EQ(created.back()["length"].get<double>(), c.length) << c.tool << " " << c.args;
    for (const auto& n : added.back()["notes"]) {
      EXPECT_LE(n["start_time"].get<double>() + n["duration"].get<double>(), c.length + 1e-9) << c.tool << " " << n;
    }
    ++seen;
  }
}

// An engine on Ableton Live binds the VST bridge's fixed port 9884 and pings 9883, so this
// test takes turns with the others that hold those ports.
TEST(FixedPortsGeneratorToolsAbleton, ChordClipLengthStartsAndQuantizeSteps) {
  json melody = json::array({
      {{"pitch", 61}, {"start_time", 0}, {"duration", 1}, {"velocity", 100}},
      {{"pitch", 66}, {"start_time", 1}, {"duration", 1}, {"velocity", 90}},
  });
  FakeLinePeer peer([&](const std::string& line) { return AbletonReply(line, melody); });
  Engine engine({"-daw", "ableton", "-daw-port", std::to_string(peer.port())});
  ASSERT_TRUE(engine.Ready()) << engine.Stderr();

  auto chords = RunTool(engine.port(), "generate_chord_progression",
                        {{"track_index", 0}, {"clip_index", 2}, {"progression", "I-V-vi-IV"}});
  ASSERT_EQ(chords.result["status"], "ok") << chords.result;
  EXPECT_EQ(chords.result["data"]["track_name"], "Track 0 (Keys)");
  auto created = Commands(peer, "create_clip");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["clip_index"], 2);
  // The chords' span (15.6 beats) rounded up to whole bars, so the clip loops with 4/4 clips.
  EXPECT_DOUBLE_EQ(created[0]["length"].get<double>(), 16);
  auto added = Commands(peer, "add_notes_to_clip");
  ASSERT_EQ(added.size(), 1u);
  std::vector<double> starts;
  for (const auto& n : added[0]["notes"]) starts.push_back(n["start_time"].get<double>());
  EXPECT_EQ(starts, (std::vector<double>{0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12}));

  auto quantized = RunTool(engine.port(), "harmonize_melody",
                           {{"track_index", 0}, {"clip_index", 1}, {"action", "quantize_to_scale"}});
  ASSERT_EQ(quantized.result["status"], "ok") << quantized.result;
  EXPECT_EQ(quantized.result["content"], "Quantized 2 notes to C major scale on Track 0 (Keys), clip 1");
  // Removed through Live's own note removal, over the whole clip.
  auto removed = Commands(peer, "remove_notes_range");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (json{{"track_index", 0},
                              {"clip_index", 1},
                              {"from_time", 0},
                              {"time_span", 10000},
                              {"from_pitch", 0},
                              {"pitch_span", 128}}));
  added = Commands(peer, "add_notes_to_clip");
  ASSERT_EQ(added.size(), 2u);
  std::vector<int> pitches;
  for (const auto& n : added[1]["notes"]) pitches.push_back(n["pitch"].get<int>());
  EXPECT_EQ(pitches, (std::vector<int>{60, 65}));
  // The snapshot read comes before the removal, the re-add after it.
  std::vector<std::string> order;
  for (const auto& line : peer.Lines()) {
    auto type = json::parse(line, nullptr, false).value("type", "");
    if (type == "get_clip_notes" || type == "remove_notes_range" || type == "add_notes_to_clip") {
      order.push_back(type);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"add_notes_to_clip", "get_clip_notes", "get_clip_notes",
                                             "remove_notes_range", "add_notes_to_clip"}));
}

}  // namespace
}  // namespace velarion::testing
