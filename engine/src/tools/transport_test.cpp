/*
 * Runs the transport tools through a real Registry against a fake DAW and compares the reply, the
 * error flag and the exact commands that reached the DAW. Most tests are tables of rows: for each
 * row a fresh session is built, failures and missing capabilities are planted in its DAW, the tool
 * is executed, and the recorded calls are compared. Because calls pass through the registry, badly
 * typed or out-of-range arguments are answered by its schema check, and an empty call list proves
 * that nothing was sent. Replies that carry data, and the tool definitions themselves, are checked
 * outside the tables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace {

using Calls = std::vector<std::string>;

// A DAW that writes down every transport command it is given, one line each
// ("SetLoop 0 4 false", "Raw set_song_scale {...}"), and fails the method or raw command
// named in `fail`.
class FakeDaw : public testing::UnusedCommander {
 public:
  // Kept in the order of arrival, so comparing it checks the sequence and the number of calls as
  // well as their content.
  Calls calls;
  std::map<std::string, std::string> fail;  // method or raw command -> error text
  // Holds the ten transport keys and four others (track_count, scene_count, daw_name and
  // daw_version), so a filter that let too much through would show.
  Json session_info = {{"tempo", 124.5},         {"time_signature_num", 7.0}, {"time_signature_den", 8.0},
                       {"is_playing", true},     {"is_recording", false},     {"song_time", 16.25},
                       {"loop_start", 8.0},      {"loop_length", 16.0},       {"loop_enabled", true},
                       {"track_count", 6.0},     {"scene_count", 2.0},        {"metronome_enabled", false},
                       {"daw_name", "Test DAW"}, {"daw_version", "1.0"}};
  // The one answer to any raw command that is not told to fail; the get_all test expects it back
  // unchanged.
  Json raw_reply = {{"status", "ok"}};

  // Empty by default, which makes this a DAW with every capability; a row names what to take away.
  std::set<std::string> lacking;  // capabilities this DAW does not have
  bool HasCapability(const std::string& name) const override { return !lacking.contains(name); }

  Result<Json> GetSessionInfo(Ctx) override {
    // The call is noted before the info is handed out, so a read shows up in calls just as a
    // change does.
    if (Status st = Note("GetSessionInfo", "GetSessionInfo"); !st.ok()) return st.error();
    return session_info;
  }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    // The recorded line includes the parameters but the failure key is the bare command, so one
    // entry for jump_to_cue fails it whatever it carries.
    if (Status st = Note("Raw " + command + " " + WriteJson(params), command); !st.ok()) return st.error();
    return raw_reply;
  }
  // FormatDouble writes 20 for a whole number and 93.25 in full, so the line shows what the DAW
  // was sent and not the rounded figure of the reply.
  Status SetTempo(Ctx, double bpm) override { return Note("SetTempo " + FormatDouble(bpm), "SetTempo"); }
  Status StartPlayback(Ctx) override { return Note("StartPlayback", "StartPlayback"); }
  Status StopPlayback(Ctx) override { return Note("StopPlayback", "StopPlayback"); }
  Status Undo(Ctx) override { return Note("Undo", "Undo"); }
  Status Redo(Ctx) override { return Note("Redo", "Redo"); }
  Status SetLoop(Ctx, double start, double length, bool on) override {
    // All three values are recorded, so a row can tell a mode-only switch ("SetLoop 0 0 true")
    // from a real region ("SetLoop 8 16 true").
    return Note(fmt::format("SetLoop {} {} {}", FormatDouble(start), FormatDouble(length), on), "SetLoop");
  }
  Status SetMetronome(Ctx, bool on) override { return Note(fmt::format("SetMetronome {}", on), "SetMetronome"); }
  Status SetSongPosition(Ctx, double position) override {
    return Note("SetSongPosition " + FormatDouble(position), "SetSongPosition");
  }

 private:
  // Records first and fails second. A planted failure therefore still leaves its line in calls,
  // and a failing row has to list the call that was attempted.
  Status Note(std::string line, const std::string& key) {
    calls.push_back(std::move(line));
    if (auto it = fail.find(key); it != fail.end()) return Error(it->second);
    return Status::Ok();
  }
  // Leaves a line in calls besides returning an error, so a stray call breaks the row's call
  // comparison even if the handler swallowed the error.
  Error Unused() override {
    calls.push_back("unexpected call");
    return Error("not used by the transport tools");
  }
};

using FakeSession = testing::FakeSession<FakeDaw>;

// One table line: the tool and its arguments, then the expected text, error flag and calls. The
// two conditions come last with defaults so that most rows can omit them; a row that sets lacking
// has to write an empty fail before it.
struct Row {
  std::string tool;
  Json args;
  std::string content;
  bool is_error;
  Calls calls;
  std::map<std::string, std::string> fail = {};
  std::set<std::string> lacking = {};
};

class TransportToolsTest : public ::testing::Test {
 protected:
  // Registers this family alone, which is what lets the count in the last test be exact.
  void SetUp() override { RegisterTransportTools(registry_); }

  // Executes one tool in a new session and returns its answer. The session stays in session_ until
  // the next Run, so a test can look at the DAW's calls afterwards.
  ToolResult Run(const std::string& tool, const Json& args, std::map<std::string, std::string> fail = {},
                 std::set<std::string> lacking = {}) {
    // Replacing the session drops the calls, failures and missing capabilities of the run before,
    // so rows do not depend on their order.
    session_ = FakeSession();
    session_.daw->fail = std::move(fail);
    session_.daw->lacking = std::move(lacking);
    // Goes through Execute and not straight to a handler, so the schema check is part of what is
    // tested.
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    // Two levels of failure are kept apart: a refused argument or a DAW error is a ToolResult with
    // is_error set, while a Result that is not ok would mean the call itself broke down.
    EXPECT_TRUE(r.ok()) << tool << ": handlers answer, never fail";
    // Reading a value out of a failed Result would be wrong, so its error text is wrapped as an
    // answer and the remaining checks can still run.
    return r.ok() ? *r : ToolResult::Fail(r.error().text());
  }

  // Fits tools that answer in plain text, and failures. A successful reply with data would trip
  // the null check below, so those replies are tested by hand.
  void Check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      // Names the tool and arguments in each failure message, since every row fails on the same
      // source lines.
      SCOPED_TRACE(row.tool + " " + row.args.dump());
      auto r = Run(row.tool, row.args, row.fail, row.lacking);
      EXPECT_EQ(r.content, row.content);
      EXPECT_EQ(r.is_error, row.is_error);
      EXPECT_TRUE(r.data.is_null());
      // daw() has to be read after Run, because Run replaces the session it points into.
      EXPECT_EQ(daw().calls, row.calls);
    }
  }

  FakeDaw& daw() { return *session_.daw; }

  Registry registry_;
  FakeSession session_;
};

// Covers both limits as allowed values and a step beyond each as refused. The refused rows carry
// the registry's wording and an empty call list, so the schema stopped them before the handler.
TEST_F(TransportToolsTest, TempoIsCheckedAgainstItsBoundsBeforeTheCall) {
  // The 93.25 row shows the split between command and reply: the DAW gets 93.25, and the text says
  // 93.2 because a tie between two decimals is rounded to the even digit.
  Check({
      {"set_tempo", {{"bpm", 20}}, "Tempo set to 20.0 BPM", false, {"SetTempo 20"}},
      {"set_tempo", {{"bpm", 999}}, "Tempo set to 999.0 BPM", false, {"SetTempo 999"}},
      {"set_tempo", {{"bpm", 128}}, "Tempo set to 128.0 BPM", false, {"SetTempo 128"}},
      {"set_tempo", {{"bpm", 93.25}}, "Tempo set to 93.2 BPM", false, {"SetTempo 93.25"}},
      {"set_tempo", {{"bpm", 19.9}}, R"(Tool "set_tempo": bpm must be at least 20, got the number 19.9)", true, {}},
      {"set_tempo", {{"bpm", 999.5}}, R"(Tool "set_tempo": bpm must be at most 999, got the number 999.5)", true, {}},
      {"set_tempo", {{"bpm", "120"}}, R"(Tool "set_tempo": bpm must be a number, got the string "120")", true, {}},
      {"set_tempo", {{"bpm", nullptr}}, R"(Tool "set_tempo": bpm must be a number, got null)", true, {}},
      {"set_tempo",
       {{"bpm", 90}},
       "Failed to set tempo: link down",
       true,
       {"SetTempo 90"},
       {{"SetTempo", "link down"}}},
  });
}

// The four tools share one handler maker, so each is run both ways to catch a call paired with
// another tool's text.
TEST_F(TransportToolsTest, PlaybackAndHistoryCallsAnswerTheirTexts) {
  Check({
      {"play", Json::object(), "Playback started", false, {"StartPlayback"}},
      {"stop", Json::object(), "Playback stopped", false, {"StopPlayback"}},
      {"undo", Json::object(), "Undo performed", false, {"Undo"}},
      {"redo", Json::object(), "Redo performed", false, {"Redo"}},
      {"play", Json::object(), "Failed to start playback: x", true, {"StartPlayback"}, {{"StartPlayback", "x"}}},
      {"stop", Json::object(), "Failed to stop playback: x", true, {"StopPlayback"}, {{"StopPlayback", "x"}}},
      {"undo", Json::object(), "Failed to undo: x", true, {"Undo"}, {{"Undo", "x"}}},
      {"redo", Json::object(), "Failed to redo: x", true, {"Redo"}, {{"Redo", "x"}}},
  });
}

// Runs set_loop both on a DAW with a loop region and, where sets_loop_region is listed as lacking,
// on one with a loop mode only. The same tool needs start and length on the first and refuses them
// on the second.
TEST_F(TransportToolsTest, LoopMetronomeAndPlayheadTakeOnlyWhatTheirSchemasSay) {
  // A null length in the first row passes the schema check and is then treated as missing by the
  // handler, so the refusal comes in the handler's words. A length of -3 is stopped earlier, by
  // the schema.
  Check({
      {"set_loop",
       {{"start", 0}, {"length", nullptr}, {"enabled", false}},
       R"(Tool "set_loop": start and length are required on this DAW (the loop region in beats); nothing was changed)",
       true,
       {}},
      // A DAW that keeps only a loop mode switches it with enabled alone, and says only that.
      {"set_loop", {{"enabled", true}}, "Loop mode switched on", false, {"SetLoop 0 0 true"}, {}, {"sets_loop_region"}},
      {"set_loop", {}, "Loop mode switched on", false, {"SetLoop 0 0 true"}, {}, {"sets_loop_region"}},
      {"set_loop",
       {{"enabled", false}},
       "Loop mode switched off",
       false,
       {"SetLoop 0 0 false"},
       {},
       {"sets_loop_region"}},
      {"set_loop",
       {{"start", 8}, {"length", 4}, {"enabled", true}},
       "Test DAW keeps no loop region, only its loop mode: call set_loop with enabled alone to switch it; nothing "
       "was changed",
       true,
       {},
       {},
       {"sets_loop_region"}},
      {"set_loop",
       {{"start", 2}, {"length", -3}, {"enabled", false}},
       R"(Tool "set_loop": length must be above 0, got the number -3)",
       true,
       {}},
      {"set_loop",
       {{"start", 2}, {"length", 8}, {"enabled", false}},
       "Loop disabled: start=2.0, length=8.0 beats",
       false,
       {"SetLoop 2 8 false"}},
      {"set_loop",
       {{"start", 8}, {"length", 16}},
       "Loop enabled: start=8.0, length=16.0 beats",
       false,
       {"SetLoop 8 16 true"}},
      // Only the boolean false switches looping off; an enabled loop keeps the length it was given.
      {"set_loop",
       {{"start", 1}, {"length", 0}, {"enabled", "false"}},
       R"(Tool "set_loop": enabled must be true or false, got the string "false")",
       true,
       {}},
      {"set_loop",
       {{"start", 1}, {"length", 4}},
       "Failed to set loop: nope",
       true,
       {"SetLoop 1 4 true"},
       {{"SetLoop", "nope"}}},
      {"set_metronome", {{"enabled", true}}, "Metronome enabled", false, {"SetMetronome true"}},
      {"set_metronome",
       {{"enabled", "true"}},
       R"(Tool "set_metronome": enabled must be true or false, got the string "true")",
       true,
       {}},
      {"set_metronome",
       {{"enabled", nullptr}},
       R"(Tool "set_metronome": enabled must be true or false, got null)",
       true,
       {}},
      {"set_metronome",
       {{"enabled", true}},
       "Failed to set metronome: nope",
       true,
       {"SetMetronome true"},
       {{"SetMetronome", "nope"}}},
      {"set_playback_position",
       {{"position", 16.125}},
       "Playhead moved to beat 16.12",
       false,
       {"SetSongPosition 16.125"}},
      {"set_playback_position",
       {{"position", "8"}},
       R"(Tool "set_playback_position": position must be a number, got the string "8")",
       true,
       {}},
      {"set_playback_position",
       {{"position", 3}},
       "Failed to set playback position: nope",
       true,
       {"SetSongPosition 3"},
       {{"SetSongPosition", "nope"}}},
  });
}

// Data and text are both compared, since the tool returns the state as a JSON value and as its
// printed form.
TEST_F(TransportToolsTest, TransportStateKeepsExactlyTheTenTransportKeys) {
  auto r = Run("get_transport_state", Json::object());
  ASSERT_FALSE(r.is_error);
  const Json expected = {{"is_playing", true},       {"is_recording", false},      {"tempo", 124.5},
                         {"song_time", 16.25},       {"loop_start", 8.0},          {"loop_length", 16.0},
                         {"loop_enabled", true},     {"metronome_enabled", false}, {"time_signature_num", 7.0},
                         {"time_signature_den", 8.0}};
  // An exact comparison: a missing key fails it, and so does an extra one such as track_count.
  EXPECT_EQ(r.data, expected);
  // The text is the same data printed with an indent of two, so it is derived here and not spelled
  // out again.
  EXPECT_EQ(r.content, WriteJsonIndent(expected, 2));
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(r.content.rfind("{\n  \"is_playing\": true,\n", 0), 0u) << r.content;

  // Keys the DAW leaves out stay out.
  session_ = FakeSession();
  // The session is set up by hand because Run would replace it and lose this altered info.
  daw().session_info = {{"tempo", 90.0}, {"daw_name", "X"}};
  auto partial = registry_.Execute(Context::Background(), session_, "get_transport_state", Json::object());
  ASSERT_TRUE(partial.ok());
  // One key in gives one key out: the nine unreported ones are not added as null, and daw_name is
  // filtered away.
  EXPECT_EQ(partial->data, (Json{{"tempo", 90.0}}));

  auto info = Run("get_session_info", Json::object());
  EXPECT_FALSE(info.is_error);
  // The full info passes through here, including the four keys that get_transport_state leaves
  // out.
  EXPECT_EQ(info.data, daw().session_info);
  EXPECT_EQ(info.content, WriteJsonIndent(daw().session_info, 2));

  // Both tools fail on the same DAW call, so only the opening words of the text tell which tool
  // was asked.
  auto failed = Run("get_transport_state", Json::object(), {{"GetSessionInfo", "offline"}});
  EXPECT_EQ(failed.content, "Failed to get transport state: offline");
  EXPECT_TRUE(failed.is_error);
  failed = Run("get_session_info", Json::object(), {{"GetSessionInfo", "offline"}});
  EXPECT_EQ(failed.content, "Failed to get session info: offline");
  EXPECT_TRUE(failed.is_error);
}

// The rows pair spellings with pitch classes counted from C as 0. Cb steps down from 0 and wraps
// to 11, B# steps up from 11 and wraps to 0, and E# lands on 5, the number of F.
TEST_F(TransportToolsTest, SongScaleSendsThePitchClassAndATitledScaleName) {
  // Builds the recorded line for a successful send: sent(10, "Minor") gives root_note 10,
  // scale_mode true and scale_name "Minor". Doubled braces are fmt's way to write literal ones,
  // and the keys stand in alphabetical order because that is how WriteJson puts them out.
  auto sent = [](int pitch_class, const std::string& scale) {
    return Calls{fmt::format(R"(Raw set_song_scale {{"root_note":{},"scale_mode":true,"scale_name":{}}})", pitch_class,
                             WriteJson(scale))};
  };
  // The tail of the handler's own refusal. It marks rows where the argument was a valid string
  // that names no note, unlike the number 0, which the schema check refuses.
  const std::string unknown = " (use C, C#, D, Eb, etc.)";
  // Follows the scale name as the caller typed it, with capitals and accents unchanged.
  const std::string unknown_scale = " (get_scales lists the scale names)";
  // Root and scale go through the same readers as the note generators: every enharmonic
  // spelling in either case with the signs and blanks around it, and the scale names with
  // their common aliases; the reply names the key as read.
  Check({
      {"set_song_scale",
       {{"root_note", "bb"}, {"scale_name", "minor"}},
       "Song scale set to Bb minor",
       false,
       sent(10, "Minor")},
      {"set_song_scale",
       {{"root_note", "Cb"}, {"scale_name", "harmonic minor"}},
       "Song scale set to Cb harmonic_minor",
       false,
       sent(11, "Harmonic Minor")},
      {"set_song_scale",
       {{"root_note", "E#"}, {"scale_name", "DORIAN"}},
       "Song scale set to E# dorian",
       false,
       sent(5, "Dorian")},
      {"set_song_scale",
       {{"root_note", "f#"}, {"scale_name", "harmonic_minor"}},
       "Song scale set to F# harmonic_minor",
       false,
       sent(6, "Harmonic Minor")},
      {"set_song_scale",
       {{"root_note", "B#"}, {"scale_name", "major"}},
       "Song scale set to B# major",
       false,
       sent(0, "Major")},
      {"set_song_scale",
       {{"root_note", " C"}, {"scale_name", " Ionian "}},
       "Song scale set to C major",
       false,
       sent(0, "Major")},
      {"set_song_scale",
       {{"root_note", "G\u266d"}, {"scale_name", "minor pentatonic"}},
       "Song scale set to Gb pentatonic_minor",
       false,
       sent(6, "Pentatonic Minor")},
      {"set_song_scale",
       {{"root_note", "F\u266f"}, {"scale_name", "Natural-Minor"}},
       "Song scale set to F# natural_minor",
       false,
       sent(6, "Natural Minor")},
      {"set_song_scale",
       {{"root_note", "G"}, {"scale_name", "bebop-dominant 7th"}},
       "Unknown scale: bebop-dominant 7th" + unknown_scale,
       true,
       {}},
      {"set_song_scale",
       {{"root_note", "a"}, {"scale_name", "\u00c9OLIEN mode"}},
       "Unknown scale: \u00c9OLIEN mode" + unknown_scale,
       true,
       {}},
      {"set_song_scale",
       {{"root_note", "C"}, {"scale_name", 5}},
       R"(Tool "set_song_scale": scale_name must be a string, got the number 5)",
       true,
       {}},
      {"set_song_scale", {{"root_note", "H"}, {"scale_name", "major"}}, "Unknown root note: H" + unknown, true, {}},
      {"set_song_scale", {{"root_note", "F#4"}, {"scale_name", "major"}}, "Unknown root note: F#4" + unknown, true, {}},
      {"set_song_scale", {{"root_note", "Cbb"}, {"scale_name", "major"}}, "Unknown root note: Cbb" + unknown, true, {}},
      {"set_song_scale", {{"root_note", ""}, {"scale_name", "major"}}, "Unknown root note: " + unknown, true, {}},
      {"set_song_scale",
       {{"root_note", 0}, {"scale_name", "major"}},
       R"(Tool "set_song_scale": root_note must be a string, got the number 0)",
       true,
       {}},
      {"set_song_scale",
       {{"root_note", "D"}, {"scale_name", "major"}},
       "Failed to set song scale: no scales here",
       true,
       sent(2, "Major"),
       {{"set_song_scale", "no scales here"}}},
  });
}

// The out-of-range rows expect the registry's wording. 32.9 is refused as no integer and not cut
// down to 32, and the string "4" is not converted.
TEST_F(TransportToolsTest, TimeSignatureIsSentOnlyWithinOneToThirtyTwo) {
  const std::string bounds = "Time signature numerator and denominator must each be between 1 and 32, got ";
  // The denominator comes first in the expected commands because the keys are written
  // alphabetically, not in the order the handler lists them.
  Check({
      {"set_time_signature",
       {{"numerator", 7}, {"denominator", 8}},
       "Time signature set to 7/8",
       false,
       {R"(Raw set_song_settings {"signature_denominator":8,"signature_numerator":7})"}},
      {"set_time_signature",
       {{"numerator", 32.9}, {"denominator", 1}},
       R"(Tool "set_time_signature": numerator must be an integer, got the number 32.9)",
       true,
       {}},
      {"set_time_signature",
       {{"numerator", 0}, {"denominator", 4}},
       R"(Tool "set_time_signature": numerator must be at least 1, got the number 0)",
       true,
       {}},
      {"set_time_signature",
       {{"numerator", 33}, {"denominator", 4}},
       R"(Tool "set_time_signature": numerator must be at most 32, got the number 33)",
       true,
       {}},
      {"set_time_signature",
       {{"numerator", 4}, {"denominator", 64}},
       R"(Tool "set_time_signature": denominator must be at most 32, got the number 64)",
       true,
       {}},
      {"set_time_signature",
       {{"numerator", 4}, {"denominator", "4"}},
       R"(Tool "set_time_signature": denominator must be an integer, got the string "4")",
       true,
       {}},
      {"set_time_signature",
       {{"numerator", 3}, {"denominator", 4}},
       "Failed to set time signature: refused",
       true,
       {R"(Raw set_song_settings {"signature_denominator":4,"signature_numerator":3})"},
       {{"set_song_settings", "refused"}}},
  });
}

// Checks that each action sends its own flags and no others: stop_arrangement drops an enabled it
// has no use for, and a bare set_punch sends all three flags as false.
TEST_F(TransportToolsTest, RecordingActionsSendTheirCommandsAndFlags) {
  // The failing capture_midi row still expects its command in the call list, since the fake DAW
  // notes a call before refusing it. "Start_Arrangement" sends nothing, because the enum is
  // matched with its capitals.
  Check({
      {"recording_control",
       {{"action", "start_arrangement"}},
       "Recording action 'start_arrangement' executed",
       false,
       {"Raw start_arrangement_recording {}"}},
      {"recording_control",
       {{"action", "stop_arrangement"}, {"enabled", true}},
       "Recording action 'stop_arrangement' executed",
       false,
       {"Raw stop_arrangement_recording {}"}},
      {"recording_control",
       {{"action", "session_record"}, {"enabled", true}},
       "Recording action 'session_record' executed",
       false,
       {R"(Raw set_session_record {"enabled":true})"}},
      {"recording_control",
       {{"action", "capture_midi"}},
       "Recording action 'capture_midi' executed",
       false,
       {"Raw capture_midi {}"}},
      {"recording_control",
       {{"action", "set_overdub"}, {"enabled", "yes"}},
       R"(Tool "recording_control": enabled must be true or false, got the string "yes")",
       true,
       {}},
      {"recording_control",
       {{"action", "set_punch"}},
       "Recording action 'set_punch' executed",
       false,
       {R"(Raw set_punch {"enabled":false,"punch_in":false,"punch_out":false})"}},
      {"recording_control",
       {{"action", "set_punch"}, {"punch_in", true}, {"enabled", true}},
       "Recording action 'set_punch' executed",
       false,
       {R"(Raw set_punch {"enabled":true,"punch_in":true,"punch_out":false})"}},
      {"recording_control",
       {{"action", "Start_Arrangement"}},
       R"(Tool "recording_control": action must be one of "start_arrangement", "stop_arrangement", )"
       R"("session_record", "capture_midi", "set_overdub", "set_punch", got the string "Start_Arrangement")",
       true,
       {}},
      {"recording_control",
       {{"action", nullptr}},
       R"(Tool "recording_control": action must be a string, got null)",
       true,
       {}},
      {"recording_control",
       {{"action", "capture_midi"}},
       "Recording control failed: nothing to capture",
       true,
       {"Raw capture_midi {}"},
       {{"capture_midi", "nothing to capture"}}},
  });
}

// Three actions share the command jump_to_cue, so the parameters in the recorded line are what
// tells them apart, and one failure key serves for all three.
TEST_F(TransportToolsTest, CuePointActions) {
  // An action without parameters is recorded with null, unlike the recording actions, which send
  // an empty object.
  Check({
      {"cue_point_control",
       {{"action", "jump_to"}},
       "Jumped to cue point 0",
       false,
       {R"(Raw jump_to_cue {"cue_point_index":0})"}},
      {"cue_point_control",
       {{"action", "jump_to"}, {"cue_point_index", 3}},
       "Jumped to cue point 3",
       false,
       {R"(Raw jump_to_cue {"cue_point_index":3})"}},
      {"cue_point_control",
       {{"action", "jump_next"}},
       "Jumped to next cue point",
       false,
       {R"(Raw jump_to_cue {"direction":"next"})"}},
      {"cue_point_control",
       {{"action", "jump_prev"}},
       "Jumped to previous cue point",
       false,
       {R"(Raw jump_to_cue {"direction":"prev"})"}},
      {"cue_point_control",
       {{"action", "toggle"}},
       "Cue point toggled at playhead",
       false,
       {"Raw set_or_delete_cue null"}},
      {"cue_point_control",
       {{"action", "jump_to"}},
       "Failed to jump to cue point: x",
       true,
       {R"(Raw jump_to_cue {"cue_point_index":0})"},
       {{"jump_to_cue", "x"}}},
      {"cue_point_control",
       {{"action", "jump_next"}},
       "Failed to jump to next cue point: x",
       true,
       {R"(Raw jump_to_cue {"direction":"next"})"},
       {{"jump_to_cue", "x"}}},
      {"cue_point_control",
       {{"action", "jump_prev"}},
       "Failed to jump to previous cue point: x",
       true,
       {R"(Raw jump_to_cue {"direction":"prev"})"},
       {{"jump_to_cue", "x"}}},
      {"cue_point_control",
       {{"action", "toggle"}},
       "Failed to toggle cue point: x",
       true,
       {"Raw set_or_delete_cue null"},
       {{"set_or_delete_cue", "x"}}},
      {"cue_point_control",
       {{"action", "get_all"}},
       "Failed to get cue points: x",
       true,
       {"Raw get_cue_points null"},
       {{"get_cue_points", "x"}}},
      {"cue_point_control",
       {{"action", "delete"}},
       R"(Tool "cue_point_control": action must be one of "get_all", "jump_to", "jump_next", "jump_prev", "toggle", got the string "delete")",
       true,
       {}},
      {"cue_point_control",
       {{"action", 1}},
       R"(Tool "cue_point_control": action must be a string, got the number 1)",
       true,
       {}},
  });
  // Done outside the table because a successful get_all returns data, which Check requires to be
  // null.
  auto all = Run("cue_point_control", {{"action", "get_all"}});
  EXPECT_FALSE(all.is_error);
  // The handler adds and drops nothing, so the DAW's raw reply comes back as the data.
  EXPECT_EQ(all.data, daw().raw_reply);
  EXPECT_EQ(all.content, "{\n  \"status\": \"ok\"\n}");
  EXPECT_EQ(daw().calls, Calls{"Raw get_cue_points null"});
}

// The count and the lookup by name together pin the set: fourteen distinct names are found and
// there is no room for a fifteenth.
TEST_F(TransportToolsTest, RegistersFourteenToolsInTheTransportCategory) {
  // A tool added to the transport family needs a row here, or the count below no longer matches.
  const struct {
    const char* name;
    std::vector<std::string> required;
  } rows[] = {
      {"get_session_info", {}},
      {"set_tempo", {"bpm"}},
      {"play", {}},
      {"stop", {}},
      {"undo", {}},
      {"redo", {}},
      {"set_loop", {}},
      {"set_metronome", {"enabled"}},
      {"set_playback_position", {"position"}},
      {"set_time_signature", {"numerator", "denominator"}},
      {"set_song_scale", {"root_note", "scale_name"}},
      {"get_transport_state", {}},
      {"recording_control", {"action"}},
      {"cue_point_control", {"action"}},
  };
  EXPECT_EQ(registry_.Count(), std::size(rows));
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // Has to be an ASSERT: def is dereferenced in the next lines, so the test must stop when a
    // tool is missing.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "transport");
    EXPECT_EQ(def->required_capability, "");
    // set_loop requires nothing: FL Studio takes enabled alone, the others need the region.
    if (row.required.empty() && std::string_view(row.name) != "set_loop") {
      // For tools without arguments the whole schema is compared, which also holds that
      // additionalProperties is false and unknown arguments are not allowed.
      EXPECT_EQ(WriteJson(def->parameters), R"({"additionalProperties":false,"properties":{},"type":"object"})")
          << row.name;
    } else {
      // Falls back to an empty array when the schema has no required key, so set_loop passes
      // whether the key is absent or empty.
      EXPECT_EQ(def->parameters.value("required", Json::array()), Json(row.required)) << row.name;
    }
  }
  // Returns a copy of the properties, so the result stays valid after the definition that Get
  // handed out is gone.
  auto props = [&](const char* tool) { return registry_.Get(tool)->parameters["properties"]; };
  // The bounds have to appear as 999 and 20 and not as 999.0 and 20.0, which holds because they
  // are stored as integers.
  EXPECT_EQ(WriteJson(props("set_tempo")["bpm"]),
            R"({"description":"Tempo in BPM","maximum":999,"minimum":20,"type":"number"})");
  // Arrays compare in order, so moving an action within the enum fails here, and also in the row
  // above that quotes the list in its refusal.
  EXPECT_EQ(
      props("recording_control")["action"]["enum"],
      Json({"start_arrangement", "stop_arrangement", "session_record", "capture_midi", "set_overdub", "set_punch"}));
  EXPECT_EQ(props("cue_point_control")["action"]["enum"],
            Json({"get_all", "jump_to", "jump_next", "jump_prev", "toggle"}));
}

}  // namespace
}  // namespace velarion::tools
