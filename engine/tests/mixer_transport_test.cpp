// The mixer, automation and transport tools driven through the built engine's WebSocket,
// as the interface calls them: against the in-process Strudel adapter, and against REAPER
// with a stand-in extension on a loopback port that records every command line.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One client per call keeps clear of the per-client pause between tool calls.
json CallTool(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  auto reply = client.ReadType("tool_result", 15s);
  EXPECT_TRUE(reply) << tool;
  // A missing reply is recorded as a failure and yields JSON null. Reading a key of null gives
  // null again, so a caller that compares the status fails there too.
  return reply ? (*reply)["result"] : json();
}

// Appends the port to the arguments and returns once the engine has logged that it is ready, so a
// caller can connect straight away. The check is EXPECT and not ASSERT because gtest's fatal
// macros need a function returning void; if the wait fails, the engine is still returned.
std::unique_ptr<ChildProcess> StartEngine(const TempDir& home, std::vector<std::string> args, int ws_port) {
  args.push_back("-port");
  args.push_back(std::to_string(ws_port));
  auto engine = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args,
                                               std::map<std::string, std::string>{{"HOME", home.path()}});
  EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
  return engine;
}

// A volume above the published maximum is refused before the tool runs.
const std::string kVolumeSchemaRefusal = R"(Tool "set_track_volume": volume must be at most 1, got the number 1.2)";

// ---- Strudel ----

class MixerTransportStrudel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Picked before the start because the engine gets it as an argument, and kept because each
    // later call opens a new connection to it.
    port_ = FreePort();
    engine_ = StartEngine(home_, {"-daw", "strudel"}, port_);
  }
  json Call(const std::string& tool, const json& args) { return CallTool(port_, tool, args); }

  // Declared ahead of the engine, so it is destroyed after it and the home directory object
  // outlives the process that uses it.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(MixerTransportStrudel, TempoIsBoundedThenBroadcastAndReadBack) {
  // Connected before the tempo changes, as this client is the one that must hear the broadcast.
  // The ping and its pong prove that the engine is already serving the connection, so the message
  // cannot be sent before anyone listens.
  WsClient listener(port_);
  listener.SendJson({{"type", "ping"}});
  ASSERT_TRUE(listener.ReadType("pong"));

  // Just below the lower bound of 20, so the refusal shows that the limit applies to fractions and
  // is not rounded up to 20.
  auto low = Call("set_tempo", {{"bpm", 19.9}});
  EXPECT_EQ(low["status"], "error");
  EXPECT_EQ(low["content"], R"(Tool "set_tempo": bpm must be at least 20, got the number 19.9)");

  auto set = Call("set_tempo", {{"bpm", 128}});
  EXPECT_EQ(set["status"], "ok") << set.dump();
  EXPECT_EQ(set["content"], "Tempo set to 128.0 BPM");
  auto broadcast = listener.ReadType("strudel_tempo", 10s);
  ASSERT_TRUE(broadcast);
  // The tempo was set over another connection, so this shows that the change reaches clients that
  // did not ask for it.
  EXPECT_EQ((*broadcast)["data"], json({{"bpm", 128}}));

  auto state = Call("get_transport_state", json::object());
  ASSERT_EQ(state["status"], "ok") << state.dump();
  // Strudel has no time signature, loop, recording or metronome, and its page keeps its
  // cycle clock: none of those is given.
  EXPECT_EQ(state["data"], json({{"is_playing", false}, {"tempo", 128}}));
  // The text given to the model is the same data as JSON indented by two spaces, so the two cannot
  // drift apart unnoticed.
  EXPECT_EQ(state["content"], state["data"].dump(2));

  // Strudel's patterns loop on their own cycle: a loop region is refused, not reported set.
  auto loop = Call("set_loop", {{"start", 0}, {"length", 4}, {"enabled", false}});
  // The call asked for enabled=false, so even switching a loop off is an error here and not a
  // silent success.
  EXPECT_EQ(loop["status"], "error");
  EXPECT_EQ(loop["content"],
            "Failed to set loop: Strudel cannot set a loop region: its patterns loop on their own cycle clock; nothing "
            "was changed");
}

// Runs all the cases against one engine. None of them changes the session, which is why the
// messages that count 0 tracks hold wherever they stand in the table; a case that added a track
// would break the ones after it.
TEST_F(MixerTransportStrudel, RefusalsAndConfirmationsComeBackAsTheirStatuses) {
  struct Case {
    std::string tool;
    json args;
    std::string status;
    std::string content;
  };
  // The refusals come from different depths. A volume of 1.2 breaks the published schema and is
  // answered with the words 'Tool "set_track_volume": ...'. The root "H" fits the schema but is
  // rejected by the tool itself. The root "bb" is valid, so the command goes on to Strudel, which
  // does not know it.
  const std::vector<Case> cases = {
      {"set_track_volume", {{"track_index", 0}, {"volume", 1.2}}, "error", kVolumeSchemaRefusal},
      // Strudel has no track 0 yet: the index is refused before anything else, and nothing is changed.
      {"set_mixer", {{"track_index", 0}}, "error", "track_index 0: the session has 0 tracks"},
      {"set_song_scale",
       {{"root_note", "H"}, {"scale_name", "major"}},
       "error",
       "Unknown root note: H (use C, C#, D, Eb, etc.)"},
      // Commands Strudel does not know are answered "unhandled command" without an error:
      // nothing changed, so each is a failure.
      {"set_song_scale",
       {{"root_note", "bb"}, {"scale_name", "minor"}},
       "error",
       "Failed to set song scale: unhandled command: set_song_scale"},
      {"recording_control",
       {{"action", "punch"}},
       "error",
       R"(Tool "recording_control": action must be one of "start_arrangement", "stop_arrangement", )"
       R"("session_record", "capture_midi", "set_overdub", "set_punch", got the string "punch")"},
      {"recording_control",
       {{"action", "capture_midi"}},
       "error",
       "Recording control failed: unhandled command: capture_midi"},
      {"cue_point_control",
       {{"action", "next"}},
       "error",
       R"(Tool "cue_point_control": action must be one of "get_all", "jump_to", "jump_next", "jump_prev", )"
       R"("toggle", got the string "next")"},
      {"cue_point_control",
       {{"action", "jump_to"}},
       "error",
       "Failed to jump to cue point: unhandled command: jump_to_cue"},
      {"set_time_signature", {{"numerator", 7}, {"denominator", 8}}, "error", "@unhandled command: "},
      {"set_metronome", {{"enabled", true}}, "error", "@unhandled command: set_metronome"},
      {"set_track_send",
       {{"track_index", 0}, {"send_index", 0}, {"value", 0.5}},
       "error",
       "@unhandled command: set_track_send"},
      {"arm_track", {{"track_index", 0}}, "error", "track_index 0: the session has 0 tracks"},
      {"delete_device",
       {{"track_index", 0}, {"device_index", 0}, {"action", "remove"}},
       "error",
       R"(Tool "delete_device": action must be one of "delete", "move", got the string "remove")"},
      {"set_time_signature",
       {{"numerator", 33}, {"denominator", 4}},
       "error",
       R"(Tool "set_time_signature": numerator must be at most 32, got the number 33)"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.tool, c.args);
    EXPECT_EQ(r["status"], c.status) << c.tool << " " << r.dump();
    // "@text": the content holds the text, after the tool's own words.
    if (c.content.starts_with("@")) {
      // Drops the "@" marker before searching, so "@unhandled command: set_metronome" looks for
      // "unhandled command: set_metronome" anywhere in the content.
      EXPECT_NE(r["content"].get<std::string>().find(c.content.substr(1)), std::string::npos) << c.tool << " " << r;
    } else {
      EXPECT_EQ(r["content"], c.content) << c.tool;
    }
  }

  // Left without confirm, the tool answers with a question instead of acting. The track appears by
  // number alone, since this session has no track to take a name from; the REAPER test below gets
  // "Track 0 (Drums)".
  auto ask = Call("clear_automation", {{"track_index", 0}, {"parameter_name", "gain"}});
  EXPECT_EQ(ask["status"], "needs_confirmation") << ask.dump();
  // The data repeats the status and names the action, so a client can build its prompt from this
  // object alone.
  EXPECT_EQ(ask["data"], json({{"status", "needs_confirmation"},
                               {"action", "clear_automation"},
                               {"message",
                                "This will clear automation on Track 0 for parameter \"gain\". Set "
                                "confirm=true to proceed."}}));
}

// ---- REAPER ----

class MixerTransportReaper : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      FakeLinePeer::Action a;
      // Parsing without exceptions turns a malformed line into a value that is not an object. Its
      // type is then the empty string, which has no canned reply, so it gets the plain ok below.
      json request = json::parse(line, nullptr, false);
      std::string type = request.is_object() ? request.value("type", "") : "";
      // Guards the replies against Reply, which a test may call while the engine is still sending
      // commands.
      std::lock_guard lock(mu_);
      if (auto it = replies_.find(type); it != replies_.end()) {
        a.replies = {it->second};
      } else {
        // A command with no reply of its own succeeds, so a test has to set up replies just for
        // the commands whose answer matters to it.
        a.replies = {R"({"status":"ok"})"};
      }
      return a;
    });
    port_ = FreePort();
    engine_ = StartEngine(home_, {"-daw", "reaper", "-daw-port", std::to_string(peer_->port())}, port_);
  }

  // Calls a tool and returns the command lines the extension received during the call,
  // leaving out the session reads the engine makes on its own.
  json Call(const std::string& tool, const json& args, Lines* sent) {
    // Remembers how many lines there were, then takes those added during the call: with 5 before
    // and 7 after, the lines at index 5 and 6 are examined. Calls must therefore run one at a
    // time. Reads of get_tracks stay in the result, since they show when a tool looks up the
    // track.
    size_t before = peer_->Lines().size();
    json r = CallTool(port_, tool, args);
    Lines all = peer_->Lines();
    // Emptied on each call, so a test can pass the same list again and again without seeing older
    // commands.
    sent->clear();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i] != R"({"type":"get_session_info"})") sent->push_back(all[i]);
    }
    return r;
  }

  // The new line replaces any reply for that type and stays in force until the test ends. The next
  // test gets a new fixture with the default replies.
  void Reply(const std::string& type, const std::string& line) {
    std::lock_guard lock(mu_);
    replies_[type] = line;
  }

  TempDir home_;
  // The lock and the replies are declared before the peer, whose handler uses both. Members are
  // destroyed in reverse order, so the engine goes first, then the peer, and the handler never
  // finds them gone.
  std::mutex mu_;
  // Two tracks, "Drums" at 0 and "Bass" at 1. The expected messages quote these names and the
  // track count agrees with the list, so a change here has to be carried through the tests.
  std::map<std::string, std::string> replies_ = {
      {"get_session_info", R"({"status":"ok","tempo":100,"daw_version":"7.0","track_count":2})"},
      {"get_tracks", R"({"status":"ok","tracks":[{"index":0,"name":"Drums"},{"index":1,"name":"Bass"}]})"},
  };
  std::unique_ptr<FakeLinePeer> peer_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(MixerTransportReaper, VolumeAndMixerChecksHappenBeforeAnyChange) {
  Lines sent;
  auto refused = Call("set_track_volume", {{"track_index", 1}, {"volume", 1.2}}, &sent);
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["content"], kVolumeSchemaRefusal);
  // An empty list proves that the refusal came before even the track lookup.
  EXPECT_EQ(sent, Lines{});

  // The extension takes gain: the fader level 0.85 is unity, 1.0 is +6 dB.
  struct Case {
    double volume;
    std::string content;
    std::string line;
  } applied[] = {
      {0, "Track 1 (Bass) volume set to 0.00", R"({"params":{"track_index":1,"value":0},"type":"set_track_volume"})"},
      {1, "Track 1 (Bass) volume set to 1.00", R"({"params":{"track_index":1,"value":2},"type":"set_track_volume"})"},
  };
  // Tries both ends of the range: level 0 is sent as gain 0 and level 1 as gain 2, and 20 *
  // log10(2) is about 6.02 dB. The reply still speaks of the level the caller gave, not of the
  // gain.
  for (const auto& c : applied) {
    auto r = Call("set_track_volume", {{"track_index", 1}, {"volume", c.volume}}, &sent);
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["content"], c.content);
    // The track list is read first, which supplies the name "Bass" for the reply; the change
    // follows it.
    EXPECT_EQ(sent, (Lines{R"({"type":"get_tracks"})", c.line}));
  }

  auto empty = Call("set_mixer", {{"track_index", 0}}, &sent);
  EXPECT_EQ(empty["status"], "error");
  EXPECT_EQ(empty["content"], "No mixer properties provided. Specify at least one of: volume, pan, mute, solo.");
  // The index is looked up before the tool notices that no property was given, so one read goes
  // out but no change does.
  EXPECT_EQ(sent, Lines{R"({"type":"get_tracks"})"});

  // The volume of 0.5 is valid by itself. The bad pan refuses the call as a whole, so the volume
  // is not applied either and the track is not left half changed.
  auto bad_pan = Call("set_mixer", {{"track_index", 0}, {"volume", 0.5}, {"pan", -1.5}}, &sent);
  EXPECT_EQ(bad_pan["status"], "error");
  EXPECT_EQ(bad_pan["content"], R"(Tool "set_mixer": pan must be at least -1, got the number -1.5)");
  EXPECT_EQ(sent, Lines{});

  auto mixed = Call("set_mixer", {{"track_index", 0}, {"pan", 0.25}, {"solo", true}}, &sent);
  EXPECT_EQ(mixed["content"], "Track 0 (Drums) mixer updated: pan=0.25, solo=true");
  // Each property given becomes a command of its own, pan ahead of solo, and those left out send
  // nothing. Lines are compared as text, so the order of keys counts too: "params" before "type"
  // and "soloed" before "track_index".
  EXPECT_EQ(sent,
            (Lines{R"({"type":"get_tracks"})", R"({"params":{"track_index":0,"value":0.25},"type":"set_track_pan"})",
                   R"({"params":{"soloed":true,"track_index":0},"type":"set_track_solo"})"}));
}

TEST_F(MixerTransportReaper, AutomationCommandsAndConfirmation) {
  Lines sent;
  // Two points, at time 0 and time 4. They are also written out as text below, to be spliced into
  // the two commands that carry them.
  const json points = json::array({{{"time", 0}, {"value", 0}}, {{"time", 4}, {"value", 1}}});
  const std::string sent_points = R"("automation_points":[{"time":0,"value":0},{"time":4,"value":1}])";
  // A clip_index of -1 selects the track's automation over a clip's. The track_name is there as a
  // check on the index: "bass" matches "Bass" whatever the case, and the name itself is not sent
  // on.
  auto track = Call("create_automation",
                    {{"track_index", 1},
                     {"track_name", "bass"},
                     {"parameter_name", "Volume"},
                     {"automation_points", points},
                     {"clip_index", -1}},
                    &sent);
  EXPECT_EQ(track["content"], "Automation created with 2 points");
  EXPECT_EQ(
      sent,
      (Lines{R"({"type":"get_tracks"})",
             R"({"params":{)" + sent_points +
                 R"(,"clip_index":-1,"parameter_name":"Volume","track_index":1},"type":"create_track_automation"})"}));

  // Without a clip_index the same tool writes clip automation and sends no index for it. With no
  // track_name there is nothing to check, so the track list is not read.
  auto clip = Call("create_automation",
                   {{"track_index", 1}, {"parameter_name", "Volume"}, {"automation_points", points}}, &sent);
  EXPECT_EQ(clip["content"], "Automation created with 2 points");
  EXPECT_EQ(sent, Lines{R"({"params":{)" + sent_points +
                        R"(,"parameter_name":"Volume","track_index":1},"type":"create_clip_automation"})"});

  // Track 1 is "Bass", so the name contradicts the index and the call stops. The hint at track 0
  // comes from "drum" matching part of "Drums".
  auto wrong = Call(
      "create_automation",
      {{"track_index", 1}, {"track_name", "drum"}, {"parameter_name", "Volume"}, {"automation_points", points}}, &sent);
  EXPECT_EQ(wrong["status"], "error");
  EXPECT_EQ(wrong["content"],
            R"(Track 1 is "Bass", not "drum". Did you mean track 0? Call get_tracks to verify current layout.)");
  // A name that matches costs one read of the tracks, a mismatch two. No create command follows,
  // so nothing has been written.
  EXPECT_EQ(sent, (Lines{R"({"type":"get_tracks"})", R"({"type":"get_tracks"})"}));

  // Only a JSON true confirms: the text "true" is refused before anything is sent.
  auto text = Call("clear_automation", {{"track_index", 0}, {"confirm", "true"}}, &sent);
  EXPECT_EQ(text["status"], "error");
  EXPECT_EQ(text["content"], R"(Tool "clear_automation": confirm must be true or false, got the string "true")");
  EXPECT_EQ(sent, Lines{});

  // No parameter_name means all parameters, and the question says so. The one command sent is the
  // lookup behind the name "Drums"; the clearing waits for confirm.
  auto ask = Call("clear_automation", {{"track_index", 0}}, &sent);
  EXPECT_EQ(ask["status"], "needs_confirmation");
  EXPECT_EQ(ask["data"]["message"],
            "This will clear automation on Track 0 (Drums) for ALL parameters. Set confirm=true to proceed.");
  EXPECT_EQ(sent, Lines{R"({"type":"get_tracks"})"});

  auto cleared = Call("clear_automation", {{"track_index", 0}, {"confirm", true}, {"clip_index", 2}}, &sent);
  EXPECT_EQ(cleared["content"], "Automation cleared");
  // With no parameter named, the command that clears all envelopes of the clip is used. The
  // confirm flag stays in the engine and does not appear among the parameters.
  EXPECT_EQ(sent, Lines{R"({"params":{"clip_index":2,"track_index":0},"type":"clear_all_clip_envelopes"})"});

  // Replaces the default ok with a failure. The reply below wraps the extension's message twice:
  // the tool's "Failed to get automation: ", then "REAPER error: ", then the message itself.
  Reply("get_clip_automation", R"({"status":"error","message":"no envelope for Cutoff"})");
  auto read = Call("get_clip_automation", {{"track_index", 0}, {"clip_index", 0}, {"parameter_name", "Cutoff"}}, &sent);
  EXPECT_EQ(read["status"], "error");
  EXPECT_EQ(read["content"], "Failed to get automation: REAPER error: no envelope for Cutoff");
}

TEST_F(MixerTransportReaper, SongCommandsCarryTheirParameters) {
  // A call with the reply text and the exact commands it must cause. An empty list of lines says
  // that the call was refused before anything went out.
  struct Case {
    std::string tool;
    json args;
    std::string content;
    // Filled-in defaults show up here: set_loop without "enabled" sends true, while set_punch
    // sends false for the flags that were not given. A command may also differ in name from its
    // tool, as set_time_signature goes out as set_song_settings.
    Lines sent;
  };
  // Roots are sent as semitones above C, so Bb is 10, and B# is 11 + 1 = 12, which wraps round to
  // 0. The scale goes out as "Minor" although the reply keeps the caller's "minor".
  const std::vector<Case> cases = {
      // Roots are read in either case and in every spelling, and named as read.
      {"set_song_scale",
       {{"root_note", "bb"}, {"scale_name", "minor"}},
       "Song scale set to Bb minor",
       {R"({"params":{"root_note":10,"scale_mode":true,"scale_name":"Minor"},"type":"set_song_scale"})"}},
      {"set_song_scale",
       {{"root_note", "B#"}, {"scale_name", "minor"}},
       "Song scale set to B# minor",
       {R"({"params":{"root_note":0,"scale_mode":true,"scale_name":"Minor"},"type":"set_song_scale"})"}},
      {"set_song_scale",
       {{"root_note", "H"}, {"scale_name", "minor"}},
       "Unknown root note: H (use C, C#, D, Eb, etc.)",
       {}},
      {"set_time_signature",
       {{"numerator", 7}, {"denominator", 8}},
       "Time signature set to 7/8",
       {R"({"params":{"signature_denominator":8,"signature_numerator":7},"type":"set_song_settings"})"}},
      {"set_time_signature",
       {{"numerator", 0}, {"denominator", 8}},
       R"(Tool "set_time_signature": numerator must be at least 1, got the number 0)",
       {}},
      {"recording_control",
       {{"action", "set_punch"}, {"punch_out", true}},
       "Recording action 'set_punch' executed",
       {R"({"params":{"enabled":false,"punch_in":false,"punch_out":true},"type":"set_punch"})"}},
      {"recording_control",
       {{"action", "start_arrangement"}},
       "Recording action 'start_arrangement' executed",
       {R"({"params":{},"type":"start_arrangement_recording"})"}},
      {"cue_point_control",
       {{"action", "jump_prev"}},
       "Jumped to previous cue point",
       {R"({"params":{"direction":"prev"},"type":"jump_to_cue"})"}},
      {"cue_point_control",
       {{"action", "toggle"}},
       "Cue point toggled at playhead",
       {R"({"type":"set_or_delete_cue"})"}},
      {"set_metronome",
       {{"enabled", true}},
       "Metronome enabled",
       {R"({"params":{"enabled":true},"type":"set_metronome"})"}},
      {"set_loop",
       {{"start", 4}, {"length", 8}},
       "Loop enabled: start=4.0, length=8.0 beats",
       {R"({"params":{"enabled":true,"length":8,"start":4},"type":"set_loop"})"}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", "delete"}, {"confirm", true}},
       "Device deleted",
       {R"({"params":{"device_index":0,"track_index":1},"type":"delete_device"})"}},
      // REAPER's browser search finds nothing, and the answer says so.
      {"setup_send_return",
       {{"effect_name", "Reverb"}},
       R"(A return track was created, but no effect matching "Reverb" was found. It has no effect loaded.)",
       {R"({"type":"create_return_track"})"}},
  };
  // All the cases share one engine and one peer. The peer answers each of these commands with the
  // plain ok, so no case depends on those before it.
  for (const auto& c : cases) {
    Lines sent;
    auto r = Call(c.tool, c.args, &sent);
    EXPECT_EQ(r["content"], c.content) << c.tool << " " << r.dump();
    EXPECT_EQ(sent, c.sent) << c.tool;
  }

  // Set after the table has run, since the default ok holds no cue points to read back.
  Reply("get_cue_points", R"({"status":"ok","cue_points":[{"index":0,"time":8,"name":"Verse"}]})");
  Lines sent;
  auto cues = Call("cue_point_control", {{"action", "get_all"}}, &sent);
  EXPECT_EQ(cues["status"], "ok");
  // The extension's answer is passed on whole, its own status included. Both sides are compared as
  // parsed JSON, so here the order of keys does not matter.
  EXPECT_EQ(cues["data"], json::parse(R"({"status":"ok","cue_points":[{"index":0,"time":8,"name":"Verse"}]})"));
  EXPECT_EQ(sent, Lines{R"({"type":"get_cue_points"})"});
}

}  // namespace
}  // namespace velarion::testing
