#include "adapters/reaper/adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/capabilities.h"
#include "adapters/reaper/test_fakes.h"
#include "net/testing/scripted_stream.h"
#include "support/ws_client.h"

namespace velarion::adapters::reaper {
namespace {

using testing::AdapterFor;
using testing::FakeLinePeer;
using testing::LogCapture;
using testing::Reply;

ContextPtr Bg() { return Context::Background(); }

// A fake extension whose answer per command the test sets; "ok" for the rest.
class ReaperAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply is looked up when a request arrives, so a later Answer() changes the next reply
    // without restarting the peer. The lock pairs with the one in Answer(), since both touch
    // replies_. A request has to be a JSON object with a string "type"; parsing or the lookup
    // throws on anything else.
    fake_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      auto request = Json::parse(line);
      std::lock_guard lock(mu_);
      auto it = replies_.find(request["type"].get<std::string>());
      return Reply(it == replies_.end() ? R"({"status":"ok"})" : it->second);
    });
    // Both readers refuse a bare {"status":"ok"}: a session needs "tempo" and a mixer state needs
    // "volume". The session reply has to be in place before Connect(), which takes the version
    // from it.
    Answer("get_session_info", R"({"status":"ok","tempo":120,"daw_version":"7.15/linux-x86_64"})");
    Answer("get_mixer_state", R"({"status":"ok","volume":1.0})");
    adapter_ = AdapterFor(fake_->port(), logs_);
    ASSERT_TRUE(adapter_->Connect(Bg()).ok());
    // Connecting sends a line of its own. Waiting for it here means a test's first NewLines()
    // takes it away, instead of it turning up among the lines of a later comparison.
    ASSERT_TRUE(fake_->WaitForLines(1));
  }

  // The reply stays in force for that command until the next call with the same name, also across
  // the cases of a table, so a case that needs another reply has to set it again.
  void Answer(const std::string& command, const std::string& reply) {
    std::lock_guard lock(mu_);
    replies_[command] = reply;
  }

  // The lines the fake received since the last call.
  std::vector<std::string> NewLines() {
    auto all = fake_->Lines();
    // Copies from the cursor to the end, then moves the cursor to the end. With seen_ at 1 and
    // three lines received, this returns the last two and leaves seen_ at 3. It relies on Lines()
    // keeping the older lines in place.
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  LogCapture logs_;
  std::unique_ptr<FakeLinePeer> fake_;
  std::unique_ptr<Adapter> adapter_;
  std::mutex mu_;
  // Reply text by command name, guarded by mu_. A command without an entry is answered with a
  // plain success.
  std::map<std::string, std::string> replies_;
  // How many of the peer's lines NewLines() has already handed out. The peer's handler does not
  // touch it, so it needs no lock.
  size_t seen_ = 0;
};

TEST(ReaperLevels, LevelsMapToTheDecibelsTheVolumeToolsDescribe) {
  // Level -> gain -> dB against the description: 0.5 ~ -6 dB, 0.72 ~ -3 dB, 0.85 = 0 dB,
  // 1.0 = +6 dB; silence at 0 and below.
  const struct { double level, db; } table[] = {{0.5, -6}, {0.72, -3}, {0.85, 0}, {1.0, 6}};
  // The decibel figures are rounded, hence the half-decibel tolerance: level 1.0 is gain 2, which
  // is 6.02 dB and not 6. The way back to the level has no such rounding and must match to 1e-9.
  for (const auto& row : table) {
    const double gain = GainFromLevel(row.level);
    EXPECT_NEAR(20 * std::log10(gain), row.db, 0.5) << row.level;
    EXPECT_NEAR(LevelFromGain(gain), row.level, 1e-9) << row.level;
  }
  // Silence stands apart from the table because the logarithm of a zero gain is minus infinity.
  // Both directions must give exactly 0 here, and a negative level must not turn into a small or
  // negative gain.
  EXPECT_EQ(GainFromLevel(0), 0);
  EXPECT_EQ(GainFromLevel(-0.2), 0);
  EXPECT_EQ(LevelFromGain(0), 0);
  // Louder than +6 dB reads as the top of the range; a higher level writes +6 dB.
  EXPECT_EQ(LevelFromGain(4.0), 1.0);
  // Levels above the range are held at the top, so 1.7 writes the same gain of 2 as 1.0 does.
  EXPECT_NEAR(GainFromLevel(1.7), GainFromLevel(1.0), 1e-12);
  // A gain read and written back is the gain REAPER had.
  for (double gain : {0.25, 1.0, 2.0, 0.7, 1.4}) EXPECT_NEAR(GainFromLevel(LevelFromGain(gain)), gain, 1e-9) << gain;
  // Louder levels are louder gains all the way up.
  for (double level = 0.01; level < 1.0; level += 0.01) EXPECT_LT(GainFromLevel(level), GainFromLevel(level + 0.01));
}

TEST_F(ReaperAdapterTest, SendsEachOperationAsItsCommand) {
  // Listings answer with their (empty) lists, as the extension does.
  for (const auto& [command, key] : std::map<std::string, std::string>{{"get_tracks", "tracks"},
                                                                       {"get_clips", "clips"},
                                                                       {"get_clip_notes", "notes"},
                                                                       {"get_devices", "devices"},
                                                                       {"get_device_parameters", "parameters"}}) {
    // The default success reply would make these five readers fail, as they insist on their list.
    // For get_tracks this gives {"status":"ok","tracks":[]}.
    Answer(command, WriteJson({{"status", "ok"}, {key, Json::array()}}));
  }
  // Both the MIDI and the audio case below go out as this command, and both fail when the reply
  // has no numeric index.
  Answer("create_midi_track", R"({"status":"ok","index":4})");
  // The mute flag is left at its default, and the expected line shows that it is still sent, as
  // false.
  Note n;
  n.pitch = 60;
  n.start_time = 1;
  n.duration = 0.5;
  n.velocity = 100;
  // The values are track 1, clip 0 and device 2, as the "view with target" line shows. Clip 0 has
  // to appear there: a zero index is a real target, while the empty target in the case before it
  // sends no index at all.
  ViewTarget all{1, 0, 2};
  using Op = std::function<Status(Adapter&)>;
  // Binding the returned pointer to a const reference keeps it alive to the end of the test, which
  // the lambdas below need because they capture it by reference.
  const auto& ctx = Bg();
  const struct {
    const char* label;
    Op op;
    // The exact text expected on the wire, in order; an empty list means nothing may be sent.
    // Plain string comparison works because object keys are written in sorted order, so "params"
    // comes before "type". It also pins how numbers are written: a gain of 1.0 goes out as 1.
    std::vector<std::string> lines;
  } cases[] = {
      {"tempo", [&](Adapter& a) { return a.SetTempo(ctx, 128.5); }, {R"({"params":{"bpm":128.5},"type":"set_tempo"})"}},
      {"play", [&](Adapter& a) { return a.StartPlayback(ctx); }, {R"({"params":{"id":1007},"type":"action"})"}},
      {"stop", [&](Adapter& a) { return a.StopPlayback(ctx); }, {R"({"params":{"id":1016},"type":"action"})"}},
      {"undo", [&](Adapter& a) { return a.Undo(ctx); }, {R"({"params":{"id":40029},"type":"action"})"}},
      {"redo", [&](Adapter& a) { return a.Redo(ctx); }, {R"({"params":{"id":40030},"type":"action"})"}},
      {"loop",
       [&](Adapter& a) { return a.SetLoop(ctx, 4, 8, true); },
       {R"({"params":{"enabled":true,"length":8,"start":4},"type":"set_loop"})"}},
      {"position",
       [&](Adapter& a) { return a.SetSongPosition(ctx, 16.5); },
       {R"({"params":{"beats":16.5},"type":"set_position"})"}},
      {"delete track",
       [&](Adapter& a) { return a.DeleteTrack(ctx, 3); },
       {R"({"params":{"index":3},"type":"delete_track"})"}},
      {"rename",
       [&](Adapter& a) { return a.SetTrackName(ctx, 1, "Bass & <Sub>"); },
       {R"({"params":{"index":1,"name":"Bass \u0026 \u003cSub\u003e"},"type":"set_track_name"})"}},
      {"colour",
       [&](Adapter& a) { return a.SetTrackColor(ctx, 1, 16711680); },
       {R"({"params":{"color":16711680,"index":1},"type":"set_track_color"})"}},
      {"midi track",
       [&](Adapter& a) { return a.CreateMIDITrack(ctx, -1, "Drums").status(); },
       {R"({"params":{"index":-1,"name":"Drums"},"type":"create_midi_track"})"}},
      {"audio track",
       [&](Adapter& a) { return a.CreateAudioTrack(ctx, 2, "").status(); },
       {R"({"params":{"index":2,"name":""},"type":"create_midi_track"})"}},
      {"create clip",
       [&](Adapter& a) { return a.CreateClip(ctx, 2, 1, 16).status(); },
       {R"({"params":{"length":16,"slot_index":1,"track_index":2},"type":"create_clip"})"}},
      {"delete clip",
       [&](Adapter& a) { return a.DeleteClip(ctx, 2, 1); },
       {R"({"params":{"clip_index":1,"track_index":2},"type":"delete_clip"})"}},
      {"add notes",
       [&](Adapter& a) { return a.AddNotes(ctx, 0, 3, {n}); },
       {R"({"params":{"clip_index":3,"notes":"[{\"duration\":0.5,\"mute\":false,\"pitch\":60,\"start_time\":1,\"velocity\":100}]","track_index":0},"type":"add_notes"})"}},
      {"add no notes",
       [&](Adapter& a) { return a.AddNotes(ctx, 0, 0, {}); },
       {R"({"params":{"clip_index":0,"notes":"[]","track_index":0},"type":"add_notes"})"}},
      {"remove notes",
       [&](Adapter& a) { return a.RemoveNotes(ctx, 1, 2, 0.5, 4, 0, 127); },
       {R"({"params":{"clip_index":2,"end":4,"pitch_end":127,"pitch_start":0,"start":0.5,"track_index":1},"type":"remove_notes"})"}},
      // Clearing a whole clip asks up to the exclusive end 128; the extension's end is inclusive.
      {"remove notes of every pitch",
       [&](Adapter& a) { return a.RemoveNotes(ctx, 1, 2, 0, 10000, 0, 128); },
       {R"({"params":{"clip_index":2,"end":10000,"pitch_end":127,"pitch_start":0,"start":0,"track_index":1},"type":"remove_notes"})"}},
      {"device on",
       [&](Adapter& a) { return a.SetDeviceEnabled(ctx, 1, 2, false); },
       {R"({"params":{"device_index":2,"enabled":false,"track_index":1},"type":"set_device_enabled"})"}},
      {"load device",
       [&](Adapter& a) { return a.LoadDevice(ctx, 1, "ReaEQ"); },
       {R"({"params":{"track_index":1,"uri":"ReaEQ"},"type":"load_device"})"}},
      {"unity volume",
       [&](Adapter& a) { return a.SetTrackVolume(ctx, 1, 0.85); },
       {R"({"params":{"track_index":1,"value":1},"type":"set_track_volume"})"}},
      {"full volume",
       [&](Adapter& a) { return a.SetTrackVolume(ctx, 1, 1.0); },
       {R"({"params":{"track_index":1,"value":2},"type":"set_track_volume"})"}},
      {"negative volume",
       [&](Adapter& a) { return a.SetTrackVolume(ctx, 1, -0.2); },
       {R"({"params":{"track_index":1,"value":0},"type":"set_track_volume"})"}},
      {"pan",
       [&](Adapter& a) { return a.SetTrackPan(ctx, 1, -0.5); },
       {R"({"params":{"track_index":1,"value":-0.5},"type":"set_track_pan"})"}},
      {"mute",
       [&](Adapter& a) { return a.SetTrackMute(ctx, 1, true); },
       {R"({"params":{"muted":true,"track_index":1},"type":"set_track_mute"})"}},
      {"solo",
       [&](Adapter& a) { return a.SetTrackSolo(ctx, 1, false); },
       {R"({"params":{"soloed":false,"track_index":1},"type":"set_track_solo"})"}},
      {"session", [&](Adapter& a) { return a.GetSessionInfo(ctx).status(); }, {R"({"type":"get_session_info"})"}},
      {"tracks", [&](Adapter& a) { return a.GetTracks(ctx).status(); }, {R"({"type":"get_tracks"})"}},
      {"clips",
       [&](Adapter& a) { return a.GetClips(ctx, 2).status(); },
       {R"({"params":{"track_index":2},"type":"get_clips"})"}},
      {"notes",
       [&](Adapter& a) { return a.GetClipNotes(ctx, 2, 1).status(); },
       {R"({"params":{"clip_index":1,"track_index":2},"type":"get_clip_notes"})"}},
      {"devices",
       [&](Adapter& a) { return a.GetDevices(ctx, 2).status(); },
       {R"({"params":{"track_index":2},"type":"get_devices"})"}},
      {"parameters",
       [&](Adapter& a) { return a.GetDeviceParameters(ctx, 2, 1).status(); },
       {R"({"params":{"device_index":1,"track_index":2},"type":"get_device_parameters"})"}},
      {"mixer",
       [&](Adapter& a) { return a.GetMixerState(ctx, 2).status(); },
       {R"({"params":{"track_index":2},"type":"get_mixer_state"})"}},
      {"view state", [&](Adapter& a) { return a.GetViewState(ctx).status(); }, {R"({"type":"get_view_state"})"}},
      {"view",
       [&](Adapter& a) { return a.EnsureView(ctx, "mixer", {}).status(); },
       {R"({"params":{"context":"mixer"},"type":"set_view"})"}},
      {"view with target",
       [&](Adapter& a) { return a.EnsureView(ctx, "note_editor", all).status(); },
       {R"({"params":{"clip_index":0,"context":"note_editor","device_index":2,"track_index":1},"type":"set_view"})"}},
      {"raw without params",
       [&](Adapter& a) { return a.SendRawCommand(ctx, "custom", Json(), 2.0).status(); },
       {R"({"type":"custom"})"}},
      {"raw",
       [&](Adapter& a) {
         // The last argument, 2.0 in the case before and absent here, leaves no trace in the line.
         // What goes out is the name and, when given, the parameters.
         return a.SendRawCommand(ctx, "custom", {{"a", 1}}, std::nullopt).status();
       },
       {R"({"params":{"a":1},"type":"custom"})"}},
      {"song position",
       [&](Adapter& a) {
         // The fixture's session reply has no cursor, so asking for the position would fail with
         // it. Setting the reply inside the operation leaves the earlier cases on the fixture's
         // reply; the one case after this sends nothing, so the change does not reach it.
         Answer("get_session_info", R"({"status":"ok","tempo":120,"cursor_position":2})");
         return a.GetSongPosition(ctx).status();
       },
       {R"({"type":"get_session_info"})"}},
      {"browser sends nothing", [&](Adapter& a) { return a.SearchBrowser(ctx, "eq", "").status(); }, {}},
  };
  NewLines();
  for (const auto& c : cases) {
    Status st = c.op(*adapter_);
    EXPECT_TRUE(st.ok()) << c.label << ": " << st.text();
    // Taking the lines after each operation ties them to that case, so an extra request or a
    // repeated one shows up as a longer list under the right label.
    EXPECT_EQ(NewLines(), c.lines) << c.label;
  }
}

TEST_F(ReaperAdapterTest, RefusesWhatReaperCannotDo) {
  const struct {
    const char* label;
    Status st;
    std::string error;
  } cases[] = {
      {"fire", adapter_->FireClip(Bg(), 0, 0),
       "REAPER has no session view; use StartPlayback() with SetSongPosition() to play from a specific point"},
      {"stop clip", adapter_->StopClip(Bg(), 0, 0), "REAPER has no session view; use StopPlayback() to stop"},
      {"send", adapter_->SetTrackSend(Bg(), 0, 0, 0.5), "REAPER adapter does not support SetTrackSend"},
  };
  NewLines();
  for (const auto& c : cases) EXPECT_EQ(c.st.text(), c.error) << c.label;
  EXPECT_TRUE(NewLines().empty());
  // Searching is treated differently from the three calls above: it succeeds with no results, so a
  // caller sees an empty browser and not an error.
  auto found = adapter_->SearchBrowser(Bg(), "eq", "");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(ReaperAdapterTest, ReadsSessionInfo) {
  const struct {
    // The cursor comes in seconds and song_time goes out in beats: 30 s at 98.5 bpm is 30 * 98.5 /
    // 60 = 49.25, and at 120 bpm it is 60. A tempo of 0 is reported but yields no position.
    // Fractional counts are cut, so 6.9 tracks become 6. A value of the wrong type is left out,
    // except the version, which becomes an empty string.
    std::string reply, info;
  } cases[] = {
      {R"({"tempo":98.5,"cursor_position":30,"is_playing":true,"is_recording":true,"loop_enabled":true,"track_count":6.9,"daw_version":"7.15","time_signature_num":3,"metronome_enabled":true})",
       R"({"daw_name":"REAPER","daw_version":"7.15","is_playing":true,"is_recording":true,"loop_enabled":true,"metronome_enabled":true,"song_time":49.25,"tempo":98.5,"track_count":6})"},
      // Only what the reply carries: no scene count (REAPER has none), no metronome, no
      // transport flags and no position unless the extension gave them.
      {R"({"tempo":120,"cursor_position":30})", R"({"daw_name":"REAPER","daw_version":"","song_time":60,"tempo":120})"},
      {R"({"tempo":0,"cursor_position":30})", R"({"daw_name":"REAPER","daw_version":"","tempo":0})"},
      {R"({"tempo":"fast","cursor_position":"30","is_playing":1,"daw_version":7,"track_count":"6"})",
       R"({"daw_name":"REAPER","daw_version":""})"},
      // No tempo read, so no position in beats either.
      {R"({"tempo":null,"cursor_position":1.5})", R"({"daw_name":"REAPER","daw_version":""})"},
  };
  for (const auto& c : cases) {
    Answer("get_session_info", c.reply);
    auto info = adapter_->GetSessionInfo(Bg());
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(WriteJson(info->ToJson()), c.info) << c.reply;
  }
  // A reply without the tempo is no session info: maybe another command's reply.
  for (const char* stray : {R"({"status":"ok"})", R"({"cursor_position":1.5})"}) {
    // What counts is that the key is there, not its value: the table above accepts "tempo":null
    // and "tempo":"fast" as session replies with an unusable tempo, while a reply without the key
    // is rejected as possibly belonging to another request.
    Answer("get_session_info", stray);
    auto info = adapter_->GetSessionInfo(Bg());
    ASSERT_FALSE(info.ok()) << stray;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(info.error().text().rfind("outcome of \"get_session_info\" unknown: the reply has no \"tempo\"", 0), 0u)
        << info.error().text();
  }
  // A session read without the play cursor gives no song position.
  Answer("get_session_info", R"({"status":"ok","tempo":120})");
  EXPECT_EQ(adapter_->GetSongPosition(Bg()).error().text(),
            R"(REAPER's reply to "get_session_info" gave no play cursor)");
  Answer("get_session_info", R"({"status":"ok","tempo":120,"cursor_position":30})");
  EXPECT_EQ(*adapter_->GetSongPosition(Bg()), 60);
  Answer("get_session_info", R"({"status":"error","message":"busy"})");
  auto failed = adapter_->GetSessionInfo(Bg());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "REAPER error: busy");
}

// The list readers, as the tools see them: each record's JSON form.
TEST_F(ReaperAdapterTest, ReadsListsLeniently) {
  // Compares whole records as text, so a field made up by the reader is caught as surely as a lost
  // one. Fields the reply did not give are left out of the JSON.
  auto tracks_json = [&] {
    auto got = adapter_->GetTracks(Bg());
    EXPECT_TRUE(got.ok());
    Json out = Json::array();
    for (const auto& t : *got) out.push_back(t.ToJson());
    return WriteJson(out);
  };
  const struct {
    // The first reply mixes what a reader must cope with. The bare 5 is no record and is skipped.
    // Gains become levels: 1.0 reads as 0.85 and 2.0 as 1, while "loud" leaves the volume out. A
    // folder_depth of 1 makes a group; 0, -1 and none give a MIDI track. In the other two replies
    // the key is present but holds no array, which reads as an empty list and not as an error.
    std::string reply, tracks;
  } track_cases[] = {
      {R"({"tracks":[5,{"index":0,"name":"Kick","volume":1.0,"pan":-0.25,"is_armed":true,"is_soloed":true,"device_count":2,"clip_count":3,"color":255},{"index":4,"folder_depth":1,"volume":2.0},{"index":7,"folder_depth":-1},{"index":9,"folder_depth":0,"volume":"loud"}]})",
       R"([{"clip_count":3,"color":255,"device_count":2,"index":0,"is_armed":true,"is_soloed":true,"name":"Kick","pan":-0.25,"type":"midi","volume":0.85},)"
       R"({"index":4,"type":"group","volume":1},)"
       R"({"index":7,"type":"midi"},)"
       R"({"index":9,"type":"midi"}])"},
      {R"({"tracks":{"0":{}}})", "[]"},
      {R"({"tracks":"none"})", "[]"},
  };
  for (const auto& c : track_cases) {
    Answer("get_tracks", c.reply);
    EXPECT_EQ(tracks_json(), c.tracks) << c.reply;
  }

  // A listing without its list is no listing: it may be the reply to another request.
  Answer("get_tracks", R"({"status":"ok"})");
  auto foreign = adapter_->GetTracks(Bg());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(),
            "outcome of \"get_tracks\" unknown: the reply has no \"tracks\", so it may be another request's reply; "
            "the REAPER link was reset");

  Answer("get_tracks", track_cases[0].reply);
  // A single track is found by its "index" field, not by its place in the list: track 4 is the
  // second record kept, and 5 is missing although the list has several entries. The foreign reply
  // above reset the link, yet no Connect() comes between, so this call also depends on the adapter
  // dialling again by itself.
  auto group = adapter_->GetTrack(Bg(), 4);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->type, "group");
  auto missing = adapter_->GetTrack(Bg(), 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "track 5 not found");

  Answer("get_clips", R"({"clips":[{"index":1,"length":8,"name":"x","is_playing":true,"has_notes":true},null]})");
  auto clips = adapter_->GetClips(Bg(), 0);
  ASSERT_TRUE(clips.ok());
  ASSERT_EQ(clips->size(), 1u);
  EXPECT_EQ(WriteJson((*clips)[0].ToJson()), R"({"has_notes":true,"index":1,"is_playing":true,"length":8,"name":"x"})");
  Answer("get_clips", R"({"clips":[{"index":2}]})");
  EXPECT_EQ(WriteJson(adapter_->GetClips(Bg(), 0)->front().ToJson()), R"({"index":2})")
      << "a clip whose length the extension did not give has none";

  Answer("get_clip_notes",
         R"({"notes":[{"pitch":60.7,"start_time":0.5,"duration":1,"velocity":99.9,"mute":true,"note_id":4},[]]})");
  auto notes = adapter_->GetClipNotes(Bg(), 0, 0);
  ASSERT_TRUE(notes.ok());
  // The second entry is an array and not an object, so it is dropped. Pitch 60.7 and velocity 99.9
  // are cut to 60 and 99, not rounded, and the reply's note_id does not reach the JSON form.
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(WriteJson((*notes)[0].ToJson()), R"({"duration":1,"mute":true,"pitch":60,"start_time":0.5,"velocity":99})");

  Answer("get_devices",
         R"({"devices":[{"index":1,"name":"ReaEQ","type":"fx","enabled":true,"parameter_count":12.5}]})");
  auto devices = adapter_->GetDevices(Bg(), 0);
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  // The reply gives no class name, so the device's name serves for both fields.
  EXPECT_EQ(WriteJson((*devices)[0].ToJson()),
            R"({"class_name":"ReaEQ","enabled":true,"index":1,"name":"ReaEQ","parameter_count":12,"type":"fx"})");

  Answer(
      "get_device_parameters",
      R"({"parameters":[{"index":0,"name":"Gain","value":0.5},{"index":1,"name":"Freq"},{"index":2,"name":"Q","value":0.12345}]})");
  auto params = adapter_->GetDeviceParameters(Bg(), 0, 1);
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->size(), 3u);
  // The display text is made from the value with three decimals: 0.5 gives "0.500" and 0.12345
  // gives "0.123". A parameter without a value gets an empty text, so it cannot be mistaken for
  // one standing at zero.
  EXPECT_EQ(WriteJson((*params)[0].ToJson()), R"({"display_value":"0.500","index":0,"name":"Gain","value":0.5})");
  EXPECT_EQ((*params)[1].display_value, "");
  EXPECT_EQ((*params)[2].display_value, "0.123");
}

TEST_F(ReaperAdapterTest, ReadsTheMixerStrip) {
  const struct {
    // A send that is no number reads as 0 and keeps its place, so the sends after it stay at their
    // positions; 2.0 is held at 1. An empty send list is still reported, while a missing one is
    // left out. The volume is converted from gain, and 2.5 stops at level 1. A "volume" of the
    // wrong type still marks the reply as a mixer state, only without that field.
    std::string reply, mixer;
  } cases[] = {
      {R"({"volume":1.0,"pan":0.3,"is_muted":true,"is_soloed":true,"sends":[0.5,"x",2.0],"peak_left":0.9})",
       R"({"is_muted":true,"is_soloed":true,"pan":0.3,"peak_left":0.9,"sends":[0.5,0,1],"volume":0.85})"},
      {R"({"volume":2.5})", R"({"volume":1})"},
      {R"({"volume":"loud","sends":[]})", R"({"sends":[]})"},
  };
  for (const auto& c : cases) {
    Answer("get_mixer_state", c.reply);
    auto m = adapter_->GetMixerState(Bg(), 0);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(WriteJson(m->ToJson()), c.mixer) << c.reply;
  }
  // Without the volume it is no mixer state: maybe an acknowledgement meant for another command.
  Answer("get_mixer_state", R"({"status":"ok","sends":[]})");
  auto stray = adapter_->GetMixerState(Bg(), 0);
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().text().find("the reply has no \"volume\""), std::string::npos) << stray.error().text();
}

TEST_F(ReaperAdapterTest, SetsParametersByName) {
  Answer("get_device_parameters",
         R"({"parameters":[{"index":1,"name":"Freq"},{"index":3,"name":"Gain"},{"index":5,"name":"Gain"}]})");
  NewLines();
  // Setting by name takes two requests: one lists the parameters, the other writes. The number
  // written comes from the record's "index" field, so the first "Gain" gives param_index 3
  // although it stands second in the list.
  ASSERT_TRUE(adapter_->SetDeviceParameter(Bg(), 2, 1, "Gain", 0.75).ok());
  EXPECT_EQ(
      NewLines(),
      (std::vector<std::string>{
          R"({"params":{"device_index":1,"track_index":2},"type":"get_device_parameters"})",
          R"({"params":{"device_index":1,"param_index":3,"track_index":2,"value":0.75},"type":"set_device_parameter"})",
      }))
      << "the first parameter of that name, value unscaled";

  // Names match by exact case. The single line counted below is the listing: without a match
  // nothing is written.
  Status st = adapter_->SetDeviceParameter(Bg(), 2, 1, "gain", 0.75);
  EXPECT_EQ(st.text(), R"(parameter "gain" not found on device 1)");
  EXPECT_EQ(NewLines().size(), 1u);

  // The prefix tells the caller that the lookup failed, so the write was not reached.
  Answer("get_device_parameters", R"({"status":"error","message":"no fx"})");
  st = adapter_->SetDeviceParameter(Bg(), 2, 9, "Gain", 0.75);
  EXPECT_EQ(st.text(), "get device parameters: REAPER error: no fx");
}

TEST_F(ReaperAdapterTest, ReadsReplyValuesOfCreatingCommands) {
  const struct {
    // A negative number means the plug-in was not found, and the sign is judged before any cut to
    // an integer: -0.5 fails although cutting it would give 0. An index that is missing or not a
    // number still counts as loaded. LoadSampler() is stricter with the same command and stops
    // without a numeric index, because its next steps address the plug-in by it.
    std::string reply;
    Status st;
  } loads[] = {
      {R"({"fx_index":-1})", Error(R"(plugin "ReaEQ" not found in REAPER)")},
      {R"({"fx_index":-0.5})", Error(R"(plugin "ReaEQ" not found in REAPER)")},
      {R"({"fx_index":0})", Status::Ok()},
      {R"({"fx_index":"-1"})", Status::Ok()},
      {R"({"status":"ok"})", Status::Ok()},
      {R"({"status":"error","message":"no track"})", Error("REAPER error: no track")},
  };
  for (const auto& c : loads) {
    Answer("load_device", c.reply);
    EXPECT_EQ(adapter_->LoadDevice(Bg(), 0, "ReaEQ").text(), c.st.text()) << c.reply;
  }

  Answer("create_midi_track", R"({"index":5.9})");
  // The index comes from the reply, cut from 5.9 to 5, while the name is the one passed in. The
  // type follows the method called: the audio track below sends the same command and still reads
  // "audio".
  auto midi = adapter_->CreateMIDITrack(Bg(), -1, "Keys");
  ASSERT_TRUE(midi.ok());
  // The acknowledgement gives no mix: none is made up.
  EXPECT_EQ(WriteJson(midi->ToJson()), R"({"index":5,"name":"Keys","type":"midi"})");
  Answer("create_midi_track", R"({"status":"ok","index":3})");
  auto audio = adapter_->CreateAudioTrack(Bg(), 3, "Vox");
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(audio->index, 3);
  EXPECT_EQ(audio->type, "audio");
  // A track whose place REAPER does not give is nobody's: not track 0.
  for (const char* reply : {R"({"status":"ok"})", R"({"status":"ok","index":"2"})"}) {
    Answer("create_midi_track", reply);
    auto unplaced = adapter_->CreateAudioTrack(Bg(), 3, "Vox");
    ASSERT_FALSE(unplaced.ok()) << reply;
    EXPECT_EQ(unplaced.error().text(), "REAPER created a track but did not say where; nothing else was changed");
  }

  Answer("create_clip", R"({"index":99,"length":1})");
  // Here the arguments win over the reply: the clip reports slot 2 and length 16, not 99 and 1.
  // The colour and the flags are filled in with zero and false, as a new clip has no notes and is
  // not playing.
  auto clip = adapter_->CreateClip(Bg(), 1, 2, 16);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(
      WriteJson(clip->ToJson()),
      R"({"color":0,"has_notes":false,"index":2,"is_looping":false,"is_playing":false,"is_recording":false,"length":16})");

  Answer("set_view", R"({"status":"ok","view":"mixer","extra":[1]})");
  auto view = adapter_->EnsureView(Bg(), "mixer", {});
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(WriteJson(*view), R"({"extra":[1],"status":"ok","view":"mixer"})");
  Answer("get_view_state", R"({"status":"error","message":"no window"})");
  EXPECT_EQ(adapter_->GetViewState(Bg()).error().text(), "REAPER error: no window");
}

TEST(ReaperAdapter, CapabilitiesTakeTheVersionOnConnect) {
  std::string reply = R"({"tempo":120,"daw_version":"7.15"})";
  // Guards the reply text, which the peer's handler reads while this test changes it between two
  // connects.
  std::mutex mu;
  FakeLinePeer fake([&](const std::string&) {
    std::lock_guard lock(mu);
    return Reply(reply);
  });
  LogCapture logs;
  auto adapter = AdapterFor(fake.port(), logs);
  EXPECT_EQ(WriteJson(adapter->GetCapabilities().ToJson()), WriteJson(ReaperCapabilities().ToJson()));
  EXPECT_FALSE(*adapter->IsConnected(Bg()));

  ASSERT_TRUE(adapter->Connect(Bg()).ok());
  EXPECT_TRUE(*adapter->IsConnected(Bg()));
  DAWCapabilities want = ReaperCapabilities();
  want.daw_version = "7.15";
  EXPECT_EQ(WriteJson(adapter->GetCapabilities().ToJson()), WriteJson(want.ToJson()));

  // A version that cannot be read is no reason to refuse the connection; it resets.
  {
    std::lock_guard lock(mu);
    reply = R"({"status":"error","message":"starting"})";
  }
  // Connecting again while already connected reads the version anew. The failed read clears the
  // earlier "7.15" instead of leaving a version that may no longer hold.
  ASSERT_TRUE(adapter->Connect(Bg()).ok());
  EXPECT_EQ(adapter->GetCapabilities().daw_version, "");

  ASSERT_TRUE(adapter->Disconnect(Bg()).ok());
  EXPECT_FALSE(*adapter->IsConnected(Bg()));
}

TEST(ReaperAdapter, FailedConnectKeepsThePresetCapabilities) {
  LogCapture logs;
  // Nothing listens on this port, so each attempt fails. The adapter has then never been
  // connected, and later calls are turned away with a plain message, unlike calls after a link
  // that was up and got reset.
  auto adapter = AdapterFor(velarion::testing::FreePort(), logs);
  Status st = adapter->Connect(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.text().find("after 3 attempts"), std::string::npos) << st.text();
  EXPECT_EQ(WriteJson(adapter->GetCapabilities().ToJson()), WriteJson(ReaperCapabilities().ToJson()));
  EXPECT_EQ(adapter->GetTracks(Bg()).error().text(), "not connected to REAPER");
}

// REAPER answers over scripted streams, commands back to back with no pause, and a line
// nobody asked for at one moment. A reply taken for the wrong request would report a
// refused delete as done; the link must find the lag at the latest at the first reply that
// does not fit (the listing a delete asks for first), drop the connection and go on on a
// fresh one, and never send a command twice.
TEST(ReaperAdapterStream, BackToBackRepliesStayWithTheirRequests) {
  using net::testing::ScriptedStream;
  // T sets the tempo, L lists the tracks, D deletes a track as the tool does (the track's
  // name first, then the delete, which REAPER refuses).
  const std::string plan = "TTTTLTLDTTLTTTLDTTTLTTLDTTL";
  const std::string tracks = R"({"status":"ok","tracks":[{"index":0,"name":"T1"},{"index":1,"name":"T2"}]})";
  const std::string success = R"({"status":"ok"})";
  // One peer serves all connections of a case. Its unasked lines and the close are used once and
  // then cleared, so each disturbance happens a single time.
  struct Peer {
    bool transit = true;
    std::string before, after;  // unasked lines around the next reply
    bool close = false;         // the next answer is the connection's last
    std::string greeting;       // what the next connection sends first, unasked
  };
  const struct {
    const char* label;
    bool transit;
    // Calls count from 1, so 0 matches none and the first case runs undisturbed. Call 7 is the
    // listing right before the delete at call 8: a second copy of it would fit that delete's own
    // name lookup, so the shift may not show until the delete's reply.
    int at;  // the call before which `arrange` runs
    std::function<void(Peer&)> arrange;
  } cases[] = {
      {"nothing unasked", true, 0, [](Peer&) {}},
      {"a success line before call 3's reply", true, 3, [&](Peer& p) { p.before = success; }},
      {"a success line before call 3's reply, both already there", false, 3, [&](Peer& p) { p.before = success; }},
      {"a success line after call 6's reply", true, 6, [&](Peer& p) { p.after = success; }},
      {"a listing again after call 7's", true, 7, [&](Peer& p) { p.after = tracks; }},
      {"a line on the new connection after a close", true, 10,
       [&](Peer& p) {
         // The close takes effect with the next answer, which is still delivered, and the greeting
         // waits for the dial after it. Call 11 is a listing, which a bare success line does not
         // fit.
         p.close = true;
         p.greeting = success;
       }},
      {"a line on the new connection after a close, already there", false, 10,
       [&](Peer& p) {
         p.close = true;
         p.greeting = success;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer;
    peer.transit = c.transit;
    LogCapture logs;
    auto adapter = AdapterFor(9877, logs);
    std::vector<std::shared_ptr<ScriptedStream::Script>> streams;
    adapter->link().SetDialer([&](const ContextPtr&, Clock::time_point) -> Result<std::unique_ptr<net::Stream>> {
      auto script = std::make_shared<ScriptedStream::Script>();
      script->replies_in_transit = peer.transit;
      // The handler is stored inside the script, so it holds a plain pointer; a shared one would
      // make the script own itself and never be freed.
      ScriptedStream::Script* self = script.get();
      script->respond = [&, self](const std::string& line) {
        std::string type = Json::parse(line)["type"];
        // Whatever is neither a listing nor a delete gets the bare success, including a session
        // request, so no version or tempo is ever given here.
        std::string reply = type == "get_tracks"     ? tracks
                            : type == "delete_track" ? R"({"status":"error","message":"refused"})"
                                                     : success;
        std::string out = (peer.before.empty() ? "" : peer.before + "\n") + reply + "\n" +
                          (peer.after.empty() ? "" : peer.after + "\n");
        peer.before.clear();
        peer.after.clear();
        if (peer.close) {
          self->peer_closed = true;
          peer.close = false;
        }
        return out;
      };
      // The first connection is not greeted; the line is meant for one opened after a close. It
      // goes either into transit or straight into the readable input, matching how the peer's
      // replies arrive in that case.
      if (!peer.greeting.empty() && !streams.empty()) {
        if (peer.transit) {
          script->transit.push_back(peer.greeting + "\n");
        } else {
          script->inbound = peer.greeting + "\n";
        }
        peer.greeting.clear();
      }
      // Keeping the script here lets the test read what was written to a connection after the
      // adapter has dropped it.
      streams.push_back(script);
      return std::unique_ptr<net::Stream>(std::make_unique<ScriptedStream>(script));
    });

    for (int call = 1; call <= static_cast<int>(plan.size()); ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      if (call == c.at) c.arrange(peer);
      // As the session does before each tool call.
      if (!*adapter->IsConnected(Bg())) {
        ASSERT_TRUE(adapter->Connect(Bg()).ok());
      }
      switch (plan[call - 1]) {
        // The tempo carries the call number, so call 9 sends 109 and no two of these lines are
        // alike; a resend would show as a count of 2. The result is ignored because a stray line
        // may leave the outcome unknown.
        case 'T':
          (void)adapter->SetTempo(Bg(), 100 + call);
          break;
        case 'L': {
          auto got = adapter->GetTracks(Bg());
          if (got.ok()) {
            ASSERT_EQ(got->size(), 2u);
            EXPECT_EQ((*got)[1].name, "T2");
          }
          // Earlier listings may fail while the link is being reset, but one that succeeds must
          // hold the right tracks. The last call has to succeed, which shows that the link has
          // recovered.
          if (call == static_cast<int>(plan.size())) {
            EXPECT_TRUE(got.ok()) << got.error().text();
          }
          break;
        }
        case 'D': {
          (void)adapter->GetTrack(Bg(), 1);
          Status st = adapter->DeleteTrack(Bg(), 1);
          ASSERT_FALSE(st.ok()) << "a refused delete reported as done";
          // Two answers are honest here: REAPER's refusal, or that the outcome is unknown because
          // the replies no longer line up.
          bool refused = st.text() == "REAPER error: refused";
          bool unknown = st.text().rfind("outcome of \"delete_track\" unknown: ", 0) == 0;
          EXPECT_TRUE(refused || unknown) << st.text();
          break;
        }
      }
    }
    // No command went out twice, whatever the connection.
    std::map<std::string, int> sent;
    for (const auto& script : streams) {
      std::string written = script->Written();
      // Cuts the written text at each newline and counts equal lines over all connections of the
      // case.
      for (size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1) {
        ++sent[written.substr(at, nl - at)];
      }
    }
    for (const auto& [line, times] : sent) {
      if (line.find("set_tempo") != std::string::npos || line.find("delete_track") != std::string::npos) {
        // The plan deletes the same track at calls 8, 16 and 24, so that line must appear three
        // times, while each tempo line appears once. Listings are not counted, since repeating
        // them changes nothing in the project.
        EXPECT_EQ(times, line.find("delete_track") != std::string::npos ? 3 : 1) << line;
      }
    }
    // Each disturbed case must leave a trace in the log, either when the stray line is thrown away
    // before a request can take it, or when a reply that does not fit reveals the shift. The
    // undisturbed case is exempt.
    if (c.at != 0) {
      EXPECT_GE(logs.Matching({"discarding unsolicited line from REAPER"}).size() +
                    logs.Matching({"REAPER link out of step"}).size(),
                1u);
    }
  }
}

}  // namespace
}  // namespace velarion::adapters::reaper
