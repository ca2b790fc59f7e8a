// What every kind of lesson turn offers the model, on each DAW: the teaching turn after a
// lesson started in chat, the batch step's explaining turn, a teaching turn of the lesson
// runner, an explore turn and a recovery turn. Each is offered only tools the DAW carries
// out (the tool table's refusals, which a link test holds to what each DAW's link refuses),
// and recovery speaks of what the DAW holds in its own terms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"
#include "tools/tool_sets.h"

namespace velarion::testing {
namespace lesson_tool_offer_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sse = anthropic_sse;

// A step for each kind of turn; the teaching step suggests tools that some DAW always
// refuses, and the broken step's recipe fails on every DAW, so recovery takes it over.
constexpr const char* kOfferTour = R"(id: offer_tour
title: "Offer Tour"
description: Every kind of lesson turn.
skills_taught: [daw_orientation]
estimated_minutes: 2
steps:
  - name: Read
    instruction: Read the project.
    tool_suggestions: [get_session_info]
    execution_mode: batch
    recipe:
      calls:
        - tool: get_session_info
          arguments: {}
      explanation_text: Read.
  - name: Teach
    instruction: Show what the DAW does.
    tool_suggestions: [eval_pattern, hush, set_viz_mode, set_device_enabled, setup_send_return, set_track_send,
                       harmonize_melody, copy_notes_between_clips, create_midi_track, load_device, get_tracks]
  - name: Play
    instruction: Try things.
    explore:
      creative_prompt: Make something of your own.
      hints: [Try]
  - name: Broken
    instruction: Rebuild what is missing.
    recipe:
      calls:
        - tool: no_such_tool
          arguments: {}
      explanation_text: Never shown.
  - name: End
    instruction: Wrap up.
)";

ScriptedReply TextReply(const std::string& text) {
  return ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, text), sse::BlockStop(0),
                             sse::MessageDelta("end_turn"), sse::MessageStop()});
}

bool ReadUntil(WsClient& client, const std::string& type) {
  while (auto m = client.ReadJson(30s)) {
    if ((*m)["type"] == type) return true;
  }
  return false;
}

struct Rig {
  std::string daw;  // the display name the tool table takes
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string recovery_says;      // the recovery prompt's own words for rebuilding
  std::set<std::string> refused;  // some tools the DAW's link turns down whatever the arguments
};

// Walks every kind of lesson turn on the engine the rig starts and checks what each offered.
void ExpectEveryLessonTurnOffersOnlyWhatTheDAWCarriesOut(const Rig& rig) {
  SCOPED_TRACE(rig.daw);
  TempDir lessons, home;
  std::ofstream(lessons.path() + "/offer_tour.yaml") << kOfferTour;
  FakeModelServer model;
  const int port = FreePort();
  std::vector<std::string> args = rig.args;
  for (const std::string& a : {std::string("-port"), std::to_string(port), std::string("-lessons"), lessons.path()}) {
    args.push_back(a);
  }
  std::map<std::string, std::string> env = rig.env;
  env["HOME"] = home.path();
  ChildProcess engine(VELARION_GO_BINARY, args, env);
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));

  // The model starts the lesson in chat and teaches its first step in the same turn.
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_1", "start_lesson"),
                                    sse::InputJsonDelta(0, R"({"lesson_id":"offer_tour"})"), sse::BlockStop(0),
                                    sse::MessageDelta("tool_use"), sse::MessageStop()}));
  model.Enqueue(TextReply("Say go."));
  client.SendJson({{"type", "chat"}, {"content", "teach me"}});
  ASSERT_TRUE(ReadUntil(client, "chat_end")) << engine.Stderr();
  // The learner's answer runs the pending batch step and its explaining turn. A second
  // client, since one client may start a chat turn only every two seconds.
  WsClient other(port);
  model.Enqueue(TextReply("That was the project."));
  other.SendJson({{"type", "chat"}, {"content", "go"}});
  ASSERT_TRUE(ReadUntil(other, "chat_end")) << engine.Stderr();
  // The lesson runner: a teaching step, an explore step, a step recovery finishes.
  for (const char* last : {"lesson_step_ready", "chat_end", "lesson_step_ready"}) {
    model.Enqueue(TextReply("Listen."));
    client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "offer_tour"}});
    ASSERT_TRUE(ReadUntil(client, last)) << engine.Stderr();
  }

  const auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 6u) << engine.Stderr();
  const char* turns[] = {"chat before the lesson", "chat teaching turn", "batch explanation",
                         "teaching turn",          "explore turn",       "recovery turn"};
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(turns[i]);
    const json body = requests[i].Json();
    std::set<std::string> offered;
    for (const auto& tool : body.value("tools", json::array())) offered.insert(tool["name"].get<std::string>());
    EXPECT_FALSE(offered.empty());
    for (const auto& name : offered) {
      EXPECT_TRUE(velarion::tools::ToolWorksOn(name, rig.daw) && !rig.refused.count(name))
          << name << " is offered, and " << rig.daw << " always refuses it";
    }
    if (i == 2) {
      EXPECT_EQ(offered, std::set<std::string>{"next_step"});
    }
    if (i == 3) {
      EXPECT_TRUE(offered.count("get_tracks"));
    }
  }
  const std::string recovery = requests[5].Json()["messages"].dump();
  ASSERT_NE(recovery.find("[LESSON RECOVERY MODE]"), std::string::npos) << recovery;
  EXPECT_NE(recovery.find(rig.recovery_says), std::string::npos) << recovery;
  if (rig.daw == "FL Studio" || rig.daw == "Strudel") {
    EXPECT_EQ(recovery.find("Recreate any missing tracks"), std::string::npos) << recovery;
  }
}

constexpr const char* kRebuildTracks = "Recreate any missing tracks";
const std::set<std::string> kStrudelTools = {"eval_pattern", "hush", "get_patterns", "modify_pattern", "set_viz_mode"};

TEST(LessonToolOffer, ReaperTurnsOfferOnlyWhatReaperCarriesOut) {
  FakeLinePeer reaper([](const std::string& line) { return FakeLinePeer::AcceptEverythingReaper(line); });
  ExpectEveryLessonTurnOffersOnlyWhatTheDAWCarriesOut(
      {"REAPER", {"-daw", "reaper", "-daw-port", std::to_string(reaper.port())}, {}, kRebuildTracks, kStrudelTools});
}

TEST(LessonToolOffer, StrudelTurnsOfferOnlyWhatStrudelCarriesOut) {
  ExpectEveryLessonTurnOffersOnlyWhatTheDAWCarriesOut(
      {"Strudel",
       {"-daw", "strudel"},
       {},
       "Play again any missing patterns",
       {"load_device", "set_device_enabled", "setup_send_return", "set_track_send", "search_browser", "undo"}});
}

// An engine on Live binds the VST bridge's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonToolOffer, LiveTurnsOfferOnlyWhatLiveCarriesOut) {
  // Its session read answers with the figures that prove the link in step.
  FakeLinePeer live([](const std::string& line) {
    FakeLinePeer::Action a;
    a.replies = {line.find("\"get_session_info\"") != std::string::npos
                     ? R"({"status":"success","result":{"tempo":120,"track_count":2}})"
                     : R"({"status":"success","result":{}})"};
    return a;
  });
  ExpectEveryLessonTurnOffersOnlyWhatTheDAWCarriesOut(
      {"Ableton Live",
       {"-daw", "ableton", "-daw-port", std::to_string(live.port())},
       {},
       kRebuildTracks,
       {"eval_pattern", "hush", "get_patterns", "modify_pattern", "set_viz_mode", "load_drum_kit"}});
}

// Every engine on FL Studio reaches for the bridge plug-in's fixed port.
TEST(FixedPortsLessonToolOffer, FLStudioTurnsOfferOnlyWhatFLStudioCarriesOut) {
  adapters::flstudio::testing::FakeScript script;
  ExpectEveryLessonTurnOffersOnlyWhatTheDAWCarriesOut(
      {"FL Studio",
       {"-daw", "flstudio"},
       {{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", script.LoopbackSetting()}},
       "FL Studio cannot add channels",
       {"eval_pattern", "hush", "set_device_enabled", "setup_send_return", "harmonize_melody",
        "copy_notes_between_clips", "create_midi_track", "create_clip", "load_device", "search_browser"}});
}

}  // namespace
}  // namespace lesson_tool_offer_test
}  // namespace velarion::testing
