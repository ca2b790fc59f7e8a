/*
 * Drives a real Adapter against two in-process fakes, a controller script reached through a
 * loopback MIDI port and a bridge plug-in reached over TCP, and checks both what leaves on each
 * link and what comes back to the caller. The fixture connects once per test; a test then installs
 * canned replies, makes adapter calls and compares the requests the fakes recorded. Those records
 * grow through the whole test, so checks look at the last entry or at the growth since a saved
 * count. Much of the checking concerns failure: refusals must send nothing, missing values must
 * not be made up, and a write with an unknown outcome must not be repeated.
 */
#include "adapters/flstudio/adapter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "adapters/flstudio/testing/fakes.h"
#include "midi/loopback_midi.h"
#include "support/ws_client.h"

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::milliseconds;
using testing::FakePlugin;
using testing::FakeScript;
using testing::Frame;
using testing::Ok;

// Offers one named port that leads to the fake script. The name has to be the one the connection
// looks up, or Connect fails with the "not found" error tested further down.
std::shared_ptr<Connection> PortsTo(const FakeScript& script) {
  return NewMidiConnection(midi::NewLoopbackMidiSystem({{"Velarion (A)", "127.0.0.1", script.port()}}));
}

// The 10 ms retry pause keeps the rows and tests that dial a dead plug-in port short.
TCPOptions PluginAt(int port) {
  TCPOptions o{"127.0.0.1", port, {}};
  o.link.retry_pause = milliseconds(10);
  return o;
}

// Gives each test its own connected adapter and fakes, so canned answers and recorded requests do
// not carry over from one test to the next.
class FLStudioAdapterTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes the test framework skip the test body, so no test runs on a
  // failed connection. Connecting must leave nothing in the fakes' records, since the refusal test
  // expects them to be empty afterwards.
  void SetUp() override {
    Status st = adapter.Connect(ctx);
    ASSERT_TRUE(st.ok()) << st.text();
  }

  // Makes the script answer `command` with `result`.
  void Answer(const std::string& command, Json result) {
    // The result is captured by value because the handler runs after this call has returned. The
    // request's id is echoed so that the adapter can match the reply to its request. A second
    // Answer for the same command takes the place of the first, which the tests use to change a
    // reply midway.
    script.On(command, [result](const Json& r) { return std::vector<std::string>{Frame(Ok(r["id"], result))}; });
  }
  std::vector<Json> Requests() { return script.Requests(); }
  // Gives a null value when nothing has been sent, rather than reading the back of an empty list.
  Json Last() {
    auto r = Requests();
    return r.empty() ? Json() : r.back();
  }
  // The requests as "type params" lines, without ids.
  std::vector<std::string> Wire() {
    // The dump puts object keys in alphabetical order, which is why the expected lines read
    // "color" before "index" and "muted" before "track", whatever order the adapter used.
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r["type"].get<std::string>() + " " + r["params"].dump());
    return out;
  }

  ContextPtr ctx = Context::Background();
  FakeScript script;
  FakePlugin plugin;
  // Declared after both fakes because its initialiser needs their port numbers. Members are
  // destroyed in reverse order, so the adapter also goes away while the fakes still exist.
  Adapter adapter{PortsTo(script), PluginAt(plugin.port())};
};

// Note writing is a capability found out by Connect, not a fixed one: it is denied before
// connecting, follows the plug-in link afterwards, and stays as found after Disconnect.
TEST(FLStudioAdapter, CapabilitiesFollowThePluginLink) {
  FakeScript script;
  FakePlugin plugin;
  // A port with no plug-in behind it, for the row where the link is configured but cannot come up.
  int closed = velarion::testing::FreePort();
  struct Row {
    const char* name;
    std::optional<TCPOptions> plugin;
    bool notes;
  };
  const Row rows[] = {
      {"plug-in up", PluginAt(plugin.port()), true},
      {"plug-in down", PluginAt(closed), false},
      {"no plug-in link", std::nullopt, false},
  };
  for (const auto& row : rows) {
    Adapter adapter(PortsTo(script), row.plugin);
    auto before = adapter.GetCapabilities();
    EXPECT_EQ(before.daw_name, "FL Studio");
    EXPECT_FALSE(before.can_write_notes) << row.name;
    EXPECT_FALSE(before.Has("notes")) << row.name;
    // Connect has to succeed in all three rows: the script link alone is enough, and a plug-in
    // that is down only costs the note capability.
    ASSERT_TRUE(adapter.Connect(Context::Background()).ok()) << row.name;
    auto after = adapter.GetCapabilities();
    EXPECT_EQ(after.can_write_notes, row.notes) << row.name;
    EXPECT_EQ(after.Has("notes"), row.notes) << row.name;
    EXPECT_TRUE(after.has_step_sequencer);
    EXPECT_TRUE(*adapter.IsConnected(Context::Background()));
    ASSERT_TRUE(adapter.Disconnect(Context::Background()).ok());
    EXPECT_FALSE(*adapter.IsConnected(Context::Background()));
    EXPECT_EQ(adapter.GetCapabilities().can_write_notes, row.notes) << "kept after Disconnect";
  }
}

TEST(FLStudioAdapter, NoLoopbackPortsTellsHowToMakeThem) {
  // The system has a port, but under another name, so the failure comes from the name lookup and
  // the address behind it does not matter.
  Adapter adapter(NewMidiConnection(midi::NewLoopbackMidiSystem({{"Other port", "127.0.0.1", 1}})), std::nullopt);
  auto ctx = Context::Background();
  EXPECT_EQ(adapter.Connect(ctx).text(),
            "connect to FL Studio controller script: MIDI output port \"Velarion (A)\" not found. Velarion makes these "
            "ports each time it starts its engine with FL Studio chosen: restart Velarion, or run velarion_app "
            "--midi-loopback (it needs the ALSA sequencer, snd-seq)");
  EXPECT_FALSE(*adapter.IsConnected(ctx));
  // After the failed Connect, a read reports the closed connection in short form instead of
  // repeating the long set-up advice.
  EXPECT_EQ(adapter.GetSessionInfo(ctx).error().text(), "MIDI connection not open");
  EXPECT_EQ(adapter.GetCapabilities().daw_name, "FL Studio");
}

// Checks the exact command and parameters for each plain operation. Whole numbers are expected
// without a decimal part, so position 16 leaves as 16 and pan -1 as -1, while tempo 128.5 keeps
// its fraction.
TEST_F(FLStudioAdapterTest, OperationsSendTheirCommands) {
  struct Row {
    std::function<Status()> call;
    std::string wire;
  };
  // The reading calls fail when the key they need is absent, so each gets a minimal reply holding
  // that key. An empty list or empty name is enough.
  Answer("get_mixer_track", {{"volume", 0.8}});
  Answer("get_plugin_params", {{"params", Json::array()}});
  Answer("get_patterns", {{"patterns", Json::array()}});
  Answer("get_plugin_info", {{"name", ""}});
  Answer("get_focused_window", {{"window", ""}});
  // Some arguments leave no trace on the wire: GetClips for track 9 asks for the patterns without
  // naming a channel, because patterns are not owned by one. SetLoop with a zero start and length
  // counts as having no region, so only the mode is sent.
  const std::vector<Row> rows = {
      {[&] { return adapter.SetTempo(ctx, 128.5); }, R"(set_tempo {"bpm":128.5})"},
      {[&] { return adapter.StartPlayback(ctx); }, "start_playback {}"},
      {[&] { return adapter.StopPlayback(ctx); }, "stop_playback {}"},
      {[&] { return adapter.SetLoop(ctx, 0, 0, true); }, R"(set_loop_mode {"mode":1})"},
      {[&] { return adapter.SetLoop(ctx, 0, 0, false); }, R"(set_loop_mode {"mode":0})"},
      // Switching off keeps no region, whatever region came with it.
      {[&] { return adapter.SetLoop(ctx, 8, 4, false); }, R"(set_loop_mode {"mode":0})"},
      {[&] { return adapter.SetSongPosition(ctx, 16); }, R"(set_song_position {"position":16})"},
      {[&] { return adapter.Undo(ctx); }, "undo {}"},
      {[&] { return adapter.Redo(ctx); }, "redo {}"},
      {[&] { return adapter.SetTrackName(ctx, 2, "Lead"); }, R"(set_channel_name {"index":2,"name":"Lead"})"},
      {[&] { return adapter.SetTrackColor(ctx, 1, 16711680); }, R"(set_channel_color {"color":16711680,"index":1})"},
      {[&] { return adapter.SetTrackVolume(ctx, 3, 0.5); }, R"(set_mixer_volume {"track":3,"volume":0.5})"},
      {[&] { return adapter.SetTrackPan(ctx, 3, -1); }, R"(set_mixer_pan {"pan":-1,"track":3})"},
      {[&] { return adapter.SetTrackMute(ctx, 3, true); }, R"(set_mixer_mute {"muted":true,"track":3})"},
      {[&] { return adapter.SetTrackSolo(ctx, 4, false); }, R"(set_mixer_solo {"solo":false,"track":4})"},
      {[&] { return adapter.SelectPattern(ctx, 6); }, R"(select_pattern {"index":6})"},
      {[&] { return adapter.GetMixerState(ctx, 2).status(); }, R"(get_mixer_track {"track":2})"},
      {[&] { return adapter.GetDevices(ctx, 3).status(); }, R"(get_plugin_info {"channel":3,"slot":-1})"},
      {[&] { return adapter.GetDeviceParameters(ctx, 3, 0).status(); }, R"(get_plugin_params {"channel":3,"slot":0})"},
      {[&] { return adapter.GetClips(ctx, 9).status(); }, "get_patterns {}"},
      {[&] { return adapter.GetViewState(ctx).status(); }, "get_focused_window {}"},
  };
  for (const auto& row : rows) {
    Status st = row.call();
    EXPECT_TRUE(st.ok()) << row.wire << ": " << st.text();
    auto wire = Wire();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back(), row.wire);
  }
  // The loop looks only at the last request after each call. Equal totals show that no call sent
  // an extra request ahead of the expected one.
  EXPECT_EQ(Wire().size(), rows.size());
}

// An error reply carries the id of its request like any other, and its text reaches the caller
// behind a prefix that names the script as the source.
TEST_F(FLStudioAdapterTest, ScriptErrorsReachTheCaller) {
  script.On("set_tempo", [](const Json& r) {
    return std::vector<std::string>{Frame({{"id", r["id"]}, {"status", "error"}, {"error", "tempo out of range"}})};
  });
  EXPECT_EQ(adapter.SetTempo(ctx, 999).text(), "FL Studio script error: tempo out of range");
}

// A session reply must hold a tempo; every other field checked here is optional and stays unset
// when it is absent or has the wrong type.
TEST_F(FLStudioAdapterTest, SessionInfoValuesAndNothingElse) {
  // An empty reply is no song at 120 BPM.
  Answer("get_session_info", Json::object());
  EXPECT_EQ(adapter.GetSessionInfo(ctx).error().text(), R"(FL Studio's reply to "get_session_info" has no "tempo")");
  // The song position is read from the same session reply, so it fails along with it.
  EXPECT_FALSE(adapter.GetSongPosition(ctx).ok());
  Answer("get_session_info", {{"tempo", 120}});
  auto empty = adapter.GetSessionInfo(ctx);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  // No 4/4, no 4-beat loop at 0, no metronome off, no zero counts: only what FL gave.
  EXPECT_EQ(empty->ToJson(), Json::parse(R"({"daw_name":"FL Studio","daw_version":"","tempo":120.0})"));
  // The same reply that makes a valid session is an error here, since returning 0 would look like
  // a real position at the start of the song.
  EXPECT_EQ(adapter.GetSongPosition(ctx).error().text(), R"(FL Studio's reply to "get_session_info" gave no position)");
  // Mixes good and odd values: 7.9 is cut to 7 rather than rounded to 8, and the string "yes" is
  // not taken as true. Some fields change name on the way, such as "channel_count" to track_count
  // and "position" to song_time.
  Answer("get_session_info", {{"tempo", 97.5},
                              {"time_sig_num", 7.9},
                              {"time_sig_den", 8},
                              {"playing", true},
                              {"recording", "yes"},
                              {"position", 12.25},
                              {"loop_start", 4},
                              {"loop_length", 8},
                              {"loop_enabled", true},
                              {"channel_count", 12},
                              {"metronome", true},
                              {"version", "21.2"}});
  auto full = adapter.GetSessionInfo(ctx);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->tempo, 97.5);
  EXPECT_EQ(full->time_sig_num, 7);
  EXPECT_EQ(full->time_sig_den, 8);
  EXPECT_EQ(full->is_playing, true);
  EXPECT_FALSE(full->is_recording.has_value());  // not a boolean: not read
  EXPECT_EQ(full->song_time, 12.25);
  EXPECT_EQ(full->loop_length, 8);
  EXPECT_EQ(full->track_count, 12);
  EXPECT_EQ(full->metronome_enabled, true);
  EXPECT_EQ(full->daw_version, "21.2");
  EXPECT_EQ(*adapter.GetSongPosition(ctx), 12.25);
  EXPECT_EQ(Wire().back(), "get_session_info {}");
}

// Covers the list-shaped replies with damaged entries among good ones. The rule throughout is that
// a usable entry is kept with the fields it has, and a missing top-level key fails the call.
TEST_F(FLStudioAdapterTest, ListRepliesMapWhatWasRead) {
  // Four entries give three tracks: the bare string is skipped, while the object without an index
  // is kept. The colour 255.9 is cut to 255.
  Answer("get_channels", {{"channels", Json::parse(R"([{"index":0,"name":"Kick","color":255.9,"muted":true},
      "junk", {"index":3,"solo":true,"volume":0.5,"pan":-0.25}, {"name":"no index"}])")}});
  auto tracks = adapter.GetTracks(ctx);
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 3u);
  EXPECT_EQ((*tracks)[0].ToJson(),
            Json::parse(R"({"color":255,"index":0,"is_muted":true,"name":"Kick","type":"midi"})"));
  EXPECT_EQ((*tracks)[1].volume, 0.5);
  EXPECT_EQ((*tracks)[1].is_soloed, true);
  EXPECT_EQ((*tracks)[2].index, 0);  // missing "index" reads as 0 in the list
  // The lookup goes by the entry's own "index" value, not its place in the list: channel 3 is the
  // second track here.
  EXPECT_EQ(adapter.GetTrack(ctx, 3)->pan, -0.25);
  EXPECT_EQ(adapter.GetTrack(ctx, 5).error().text(), "channel 5 not found");
  EXPECT_EQ(adapter.GetTrack(ctx, -1).error().text(), "channel -1 not found");  // an entry without index never matches

  // A key that is present but not a list reads as no channels, unlike an absent key, which is an
  // error further down.
  Answer("get_channels", {{"channels", "not a list"}});
  EXPECT_TRUE(adapter.GetTracks(ctx)->empty());

  Answer("get_patterns", {{"patterns", Json::parse(R"([{"index":1,"name":"Verse"},{"length":16}])")}});
  auto clips = adapter.GetClips(ctx, 0);
  ASSERT_EQ(clips->size(), 2u);
  EXPECT_EQ((*clips)[0].ToJson(), Json::parse(R"({"index":1,"name":"Verse"})"));
  EXPECT_EQ((*clips)[1].ToJson(), Json::parse(R"({"index":0,"length":16})"));
  EXPECT_EQ((*clips)[1].length, 16);

  // Entries of "sends" that are not numbers are dropped and later ones move up, so [0.5, "x", 1,
  // null] becomes [0.5, 1.0].
  Answer("get_mixer_track", {{"sends", Json::parse(R"([0.5,"x",1,null])")}, {"solo", true}, {"volume", 0.8}});
  auto mixer = adapter.GetMixerState(ctx, 0);
  EXPECT_EQ(mixer->ToJson(), Json::parse(R"({"is_soloed":true,"sends":[0.5,1.0],"volume":0.8})"));
  Answer("get_mixer_track", {{"volume", 0.5}});
  EXPECT_EQ(adapter.GetMixerState(ctx, 0)->ToJson(), Json::parse(R"({"volume":0.5})"));
  // Empty replies are no figures: no volume, no channel list, no patterns, no parameters.
  for (const auto& [command, key] :
       std::vector<std::pair<std::string, std::string>>{{"get_mixer_track", "volume"},
                                                        {"get_channels", "channels"},
                                                        {"get_patterns", "patterns"},
                                                        {"get_plugin_params", "params"},
                                                        {"get_plugin_info", "name"},
                                                        {"get_focused_window", "window"}}) {
    Answer(command, Json::object());
    // Picks the adapter call that sends the command of this row. The last branch stands for
    // "get_plugin_params", so a new command in the list needs a branch of its own.
    Status st = command == "get_mixer_track"      ? adapter.GetMixerState(ctx, 0).status()
                : command == "get_channels"       ? adapter.GetTracks(ctx).status()
                : command == "get_patterns"       ? adapter.GetClips(ctx, 0).status()
                : command == "get_plugin_info"    ? adapter.GetDevices(ctx, 0).status()
                : command == "get_focused_window" ? adapter.GetViewState(ctx).status()
                                                  : adapter.GetDeviceParameters(ctx, 0, 0).status();
    EXPECT_EQ(st.text(), "FL Studio's reply to \"" + command + "\" has no \"" + key + "\"");
  }

  // A present but empty name means that the channel has no device, and gives an empty list. Only
  // an absent name is an error, as checked above.
  Answer("get_plugin_info", {{"name", ""}});
  auto none = adapter.GetDevices(ctx, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Answer("get_plugin_info", {{"name", "3x Osc"}, {"param_count", 42}});
  EXPECT_EQ((*adapter.GetDevices(ctx, 0))[0].ToJson(), Json::parse(R"({"class_name":"3x Osc",
      "index":0,"name":"3x Osc","parameter_count":42,"type":"instrument"})"));

  // The display text is the value with three decimals, so 0.12345 shows as "0.123" while the value
  // itself stays exact. The empty second entry gets index 0 and an empty name, but no value and no
  // display text.
  Answer("get_plugin_params", {{"params", Json::parse(R"([{"index":7,"name":"Cutoff","value":0.12345},{}])")}});
  auto params = adapter.GetDeviceParameters(ctx, 0, 0);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].ToJson(),
            Json::parse(R"({"display_value":"0.123","index":7,"name":"Cutoff","value":0.12345})"));
  EXPECT_EQ((*params)[1].ToJson(), Json::parse(R"({"index":0,"name":""})"));

  Answer("get_focused_window", {{"window", "Piano roll"}});
  EXPECT_EQ(*adapter.GetViewState(ctx), (Json{{"daw", "FL Studio"}, {"focused_window", "Piano roll"}}));
}

// Setting a parameter by name takes two requests: one reads the parameter list to find the name,
// the other sends the value.
TEST_F(FLStudioAdapterTest, SetDeviceParameterSendsTheListPosition) {
  // The entries' own indexes, 9 and 4, differ from their places, 0 and 1, on purpose. "Cutoff"
  // must go out as param 1, its place in the list, not as 4.
  Answer("get_plugin_params",
         {{"params", Json::parse(R"([{"index":9,"name":"Volume"},{"index":4,"name":"Cutoff"}])")}});
  ASSERT_TRUE(adapter.SetDeviceParameter(ctx, 2, 0, "Cutoff", 0.7).ok());
  EXPECT_EQ(Wire().back(), R"(set_plugin_param {"channel":2,"param":1,"slot":0,"value":0.7})");
  size_t before = Requests().size();
  // Names are compared with case, so "cutoff" does not find "Cutoff", and the call ends without a
  // set request.
  EXPECT_EQ(adapter.SetDeviceParameter(ctx, 2, 0, "cutoff", 0.7).text(), "parameter \"cutoff\" not found on device 0");
  EXPECT_EQ(Requests().size(), before + 1);  // only the parameter list was asked for
  // When the list cannot be read, the error says which step failed, so the caller can tell it from
  // a refused set.
  script.On("get_plugin_params", [](const Json& r) {
    return std::vector<std::string>{Frame({{"id", r["id"]}, {"status", "error"}, {"error", "no plugin"}})};
  });
  EXPECT_EQ(adapter.SetDeviceParameter(ctx, 2, 0, "Cutoff", 1).text(),
            "get device parameters: FL Studio script error: no plugin");
}

// The first note has a note_id so that the write test can show it is not sent. The second note's
// pitch 64 and start 1.25 appear in the muted-note error text.
std::vector<Note> TwoNotes() {
  Note a;
  a.pitch = 60;
  a.start_time = 0;
  a.duration = 0.5;
  a.velocity = 100;
  a.note_id = 7;
  Note b;
  b.pitch = 64;
  b.start_time = 1.25;
  b.duration = 1;
  b.velocity = 90;
  return {a, b};
}

// Each of these calls must fail with a message that tells the caller why, before anything goes out
// on either link.
TEST_F(FLStudioAdapterTest, RefusalsNeverTouchFLStudio) {
  struct Row {
    std::function<Status()> call;
    std::string error;
  };
  const std::vector<Row> rows = {
      {[&] { return adapter.CreateMIDITrack(ctx, -1, "x").status(); },
       "FL Studio cannot create channels programmatically; use FL Studio's UI to add channels"},
      {[&] { return adapter.CreateAudioTrack(ctx, -1, "x").status(); },
       "FL Studio cannot create channels programmatically; use FL Studio's UI to add channels"},
      {[&] { return adapter.DeleteTrack(ctx, 0); }, "FL Studio cannot delete channels programmatically"},
      {[&] { return adapter.CreateClip(ctx, 0, 0, 4).status(); }, "FL Studio cannot create patterns programmatically"},
      {[&] { return adapter.DeleteClip(ctx, 0, 0); }, "FL Studio cannot delete patterns programmatically"},
      {[&] { return adapter.FireClip(ctx, 0, 0); },
       "FL Studio clip triggering requires Performance Mode and is not supported"},
      {[&] { return adapter.StopClip(ctx, 0, 0); },
       "FL Studio clip stopping requires Performance Mode and is not supported"},
      {[&] { return adapter.GetClipNotes(ctx, 0, 0).status(); },
       "FL Studio cannot read piano roll note data; notes can only be written, not read back"},
      {[&] { return adapter.RemoveNotes(ctx, 0, 0, 0, 4, 0, 127); },
       "FL Studio cannot remove individual notes programmatically"},
      {[&] { return adapter.SearchBrowser(ctx, "piano", "").status(); },
       "FL Studio browser does not support programmatic search"},
      {[&] { return adapter.LoadDevice(ctx, 0, "query:x"); }, "FL Studio cannot load plugins programmatically"},
      // Not a silent success: the caller learns nothing was switched.
      {[&] { return adapter.SetDeviceEnabled(ctx, 0, 0, false); },
       "set_device_enabled is not directly supported in FL Studio"},
      // A loop region would be dropped on the floor; refuse it rather than pretend.
      {[&] { return adapter.SetLoop(ctx, 8, 4, true); },
       "FL Studio cannot set the loop region (start 8, length 4); call set_loop with enabled alone to only switch "
       "loop mode"},
      {[&] { return adapter.SetLoop(ctx, 0, 2.5, true); },
       "FL Studio cannot set the loop region (start 0, length 2.5); call set_loop with enabled alone to only switch "
       "loop mode"},
      // The plug-in's note write has no mute: a muted note would sound.
      {[&] {
         // Only the second note is muted, yet the whole write is refused, so no partial phrase
         // goes in. The error counts notes from 0, hence "note 1" for the second.
         auto notes = TwoNotes();
         notes[1].mute = true;
         return adapter.AddNotes(ctx, 0, 0, notes);
       },
       "FL Studio cannot write a muted note (note 1, pitch 64 at beat 1.25); nothing was written. Leave out the "
       "muted notes, or write them without mute"},
      {[&] { return adapter.SetTrackSend(ctx, 0, 0, 0.5); }, "FL Studio cannot set send levels programmatically"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call().text(), row.error);
  // This also shows that AddNotes checks for muted notes before it selects the channel, since that
  // selection would have been recorded here.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(plugin.peer().Lines().empty());
}

// EnsureView shows a window first, then makes the selections that the view can use, and returns
// the list of changes it made.
TEST_F(FLStudioAdapterTest, EnsureViewShowsFormsAndSelects) {
  struct Row {
    std::string view;
    ViewTarget target;
    std::vector<std::string> wire;
    Json changes;
  };
  // How much of the target is used depends on the view. With a target of 2, 4 and 1 the note
  // editor selects channel 2 and pattern 4, and the third value sends nothing; the device chain
  // selects its channel but ignores the 5. "arrangement" succeeds with no requests and an empty
  // change list.
  const std::vector<Row> rows = {
      {"note_editor", {}, {R"(show_window {"form_id":3})"}, {"opened the Piano Roll"}},
      {"note_editor",
       {2, 4, 1},
       {R"(show_window {"form_id":3})", R"(select_channel {"index":2})", R"(select_pattern {"index":4})"},
       {"opened the Piano Roll", "selected channel 2", "selected pattern 4"}},
      {"mixer", {}, {R"(show_window {"form_id":0})"}, {"opened the Mixer"}},
      {"session", {}, {R"(show_window {"form_id":1})"}, {"opened the Channel Rack"}},
      {"device_chain",
       {1, 5, std::nullopt},
       {R"(show_window {"form_id":1})", R"(select_channel {"index":1})"},
       {"opened the Channel Rack", "selected channel 1"}},
      {"timeline", {}, {R"(show_window {"form_id":2})"}, {"opened the Playlist"}},
      {"browser", {}, {R"(show_window {"form_id":4})"}, {"opened the Browser"}},
      {"arrangement", {}, {}, Json::array()},
  };
  for (const auto& row : rows) {
    size_t before = Requests().size();
    auto got = adapter.EnsureView(ctx, row.view, row.target);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (Json{{"context", row.view}, {"changes", row.changes}})) << row.view;
    auto wire = Wire();
    // Compares only the requests made since this row began, and in order, because the window must
    // come before the selections.
    EXPECT_EQ(std::vector<std::string>(wire.begin() + static_cast<long>(before), wire.end()), row.wire) << row.view;
  }
  // The exact frame on the port for the piano roll.
  (void)adapter.EnsureView(ctx, "note_editor", {});
  auto frame = script.Frames().back();
  // On the port the request is a SysEx message: F0, 7D, the JSON text and the closing F7. The id
  // is taken from the recorded request because it differs on every call.
  EXPECT_EQ(frame, "\xF0\x7D{\"id\":\"" + Last()["id"].get<std::string>() +
                       R"(","params":{"form_id":3},"type":"show_window"})" + "\xF7");
  // A view FL Studio did not show is not "set": a refused, unanswered or status-less step
  // fails the call, naming what was done before it.
  using Answer = std::function<std::vector<std::string>(const Json&)>;
  auto refuse = [](const Json& r) {
    return std::vector<std::string>{Frame({{"id", r["id"]}, {"status", "error"}, {"error", "busy"}})};
  };
  auto silent = [](const Json&) { return std::vector<std::string>{}; };
  auto no_status = [](const Json& r) { return std::vector<std::string>{Frame({{"id", r["id"]}})}; };
  // The message keeps three things apart: a refusal, where the step did not happen; a silent or
  // status-less reply, where the outcome is unknown; and the steps done before the fault or not
  // attempted after it.
  const struct {
    const char* command;
    Answer answer;
    std::string error;
  } faults[] = {
      {"show_window", refuse,
       "FL Studio, opening the Piano Roll: FL Studio script error: busy; nothing went in before it; not attempted: "
       "selecting channel 2, selecting pattern 4"},
      {"show_window", silent, "FL Studio, opening the Piano Roll: outcome of \"show_window\" unknown: "},
      {"show_window", no_status,
       "FL Studio, opening the Piano Roll: outcome of \"show_window\" unknown: FL Studio script answered "
       "without a status; check the DAW before repeating it; nothing went in before it"},
      {"select_pattern", refuse,
       "FL Studio, selecting pattern 4: FL Studio script error: busy; went in before it: opened the Piano Roll, "
       "selected channel 2"},
  };
  for (const auto& f : faults) {
    script.On(f.command, f.answer);
    // The deadline exists for the silent row, which would otherwise wait for the command's own
    // time-out. The refusing rows end well before it.
    auto [short_ctx, cancel] = Context::WithTimeout(ctx, milliseconds(300));
    auto got = adapter.EnsureView(short_ctx, "note_editor", {2, 4, 1});
    cancel();
    ASSERT_FALSE(got.ok()) << f.error;
    // Only the start is compared, because the silent row's expected text stops before the details
    // of the time-out.
    EXPECT_TRUE(got.error().text().starts_with(f.error)) << got.error().text();
    // Restores an accepting reply, since later rows need this step to work: the select_pattern row
    // can reach its fault only when show_window succeeds.
    script.On(f.command, [](const Json& r) { return std::vector<std::string>{Frame(Ok(r["id"], Json::object()))}; });
  }
}

// A note write uses both links: the script selects the channel, then the plug-in gets the notes.
TEST_F(FLStudioAdapterTest, AddNotesSelectsTheChannelThenWritesThroughThePlugin) {
  ASSERT_TRUE(adapter.AddNotes(ctx, 3, 2, TwoNotes()).ok());
  // The pattern is not selected through the script; it travels inside the plug-in's request
  // together with the channel.
  EXPECT_EQ(Wire(), (std::vector<std::string>{R"(select_channel {"index":3})"}));
  auto lines = plugin.peer().Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compared as parsed JSON, so spacing and key order do not matter. Each note carries four fields
  // only, without the note_id set on the first one.
  EXPECT_EQ(Json::parse(lines[0]),
            Json::parse(R"({"id":"00000001","type":"write_notes","params":{"channel":3,"pattern":2,"notes":[
                {"pitch":60,"start":0.0,"duration":0.5,"velocity":100},
                {"pitch":64,"start":1.25,"duration":1.0,"velocity":90}]}})"));
  // An empty list is still sent; the plug-in is the judge of it.
  ASSERT_TRUE(adapter.AddNotes(ctx, 0, 0, {}).ok());
  EXPECT_EQ(Json::parse(plugin.peer().Lines().back())["params"]["notes"], Json::array());
}

// 10,000 realistic notes make about 600 KB of JSON; in one line the plug-in dropped them.
TEST_F(FLStudioAdapterTest, LargeNoteWritesGoOutInLinesUnderThePluginsLimit) {
  std::vector<Note> notes;
  // Long decimals make the notes as bulky as real ones. Pitches run from 36 to 95 and velocities
  // from 1 to 127, so all stay in MIDI range, and each start time is different, which lets the
  // order check below spot a lost or swapped note.
  for (int i = 0; i < 10000; ++i) {
    Note n;
    n.pitch = 36 + i % 60;
    n.start_time = i * 0.123456789;
    n.duration = 0.333333333;
    n.velocity = 1 + i % 127;
    notes.push_back(n);
  }
  ASSERT_TRUE(adapter.AddNotes(ctx, 1, 4, notes).ok());
  auto lines = plugin.peer().Lines();
  // With at most 2000 notes in a batch, 10,000 notes need at least five lines. At about 60 bytes a
  // note, 2000 notes come to some 120 KB, so here the note count ends a batch before the byte
  // limit does.
  ASSERT_GT(lines.size(), 1u);
  std::vector<double> starts;
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 256u * 1024) << "line over the plug-in's limit";
    Json request = Json::parse(line);
    EXPECT_EQ(request["type"], "write_notes");
    EXPECT_EQ(request["params"]["channel"], 1);
    EXPECT_EQ(request["params"]["pattern"], 4);
    EXPECT_FALSE(request["params"].contains("clear_first"));
    EXPECT_LE(request["params"]["notes"].size(), kMaxNotesPerBatch);
    for (const auto& n : request["params"]["notes"]) starts.push_back(n["start"]);
  }
  ASSERT_EQ(starts.size(), notes.size()) << "every note written once";
  // Compares the start times exactly, so batching must keep the order and the JSON text must carry
  // each number without loss.
  for (size_t i = 0; i < notes.size(); ++i) ASSERT_EQ(starts[i], notes[i].start_time) << i;
  // A refused batch stops the write and is the call's error.
  plugin.peer().SetResponder([](const std::string& line) {
    velarion::testing::FakeLinePeer::Action a;
    a.replies = {R"({"id":")" + Json::parse(line)["id"].get<std::string>() +
                 R"x(","status":"error","result":{"error":"Too many notes (max 10000)"}})x"};
    return a;
  });
  size_t before = plugin.peer().Lines().size();
  EXPECT_FALSE(adapter.AddNotes(ctx, 1, 4, notes).ok());
  // One more line in total: the first batch was refused, and neither a repeat of it nor a later
  // batch followed.
  EXPECT_EQ(plugin.peer().Lines().size(), before + 1);

  // A later line refused or unanswered: the error says how many notes are in already, so
  // a retry does not double them, and an unanswered line's outcome is unknown. The call's
  // deadline ends the unanswered wait; it leaves a loaded machine (a sanitizer build beside
  // other work took 5 s for the first write) time to send the lines before it.
  const size_t first = Json::parse(lines[0])["params"]["notes"].size();
  const struct {
    const char* label;
    std::string (*reply)(const std::string& id);  // for the second line; empty: no reply
    std::string error;
    milliseconds deadline;
  } faults[] = {
      {"refused",
       [](const std::string& id) { return R"({"id":")" + id + R"(","status":"error","result":{"error":"full"}})"; },
       "was refused: command \"write_notes\" failed after 1 attempts", milliseconds(30000)},
      {"unanswered", [](const std::string&) { return std::string(); },
       "got no telling reply: outcome of \"write_notes\" unknown: read: context deadline exceeded; check the DAW "
       "before repeating it",
       milliseconds(5000)},
  };
  for (const auto& f : faults) {
    // The responder stays installed in the peer after this iteration ends, so it shares ownership
    // of the counter and copies the reply function instead of referring to loop variables.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto reply = f.reply;
    plugin.peer().SetResponder([count, reply](const std::string& line) {
      velarion::testing::FakeLinePeer::Action a;
      std::string id = Json::parse(line)["id"].get<std::string>();
      // Counts the lines of this write alone, since each iteration starts a new counter. The first
      // is accepted, which makes the "written before it" part of the error non-zero.
      if (++*count == 1) {
        a.replies = {R"({"id":")" + id + R"(","status":"ok","result":{}})"};
      } else if (std::string r = reply(id); !r.empty()) {
        a.replies = {r};
      }
      return a;
    });
    auto [call, cancel] = Context::WithTimeout(ctx, f.deadline);
    Status st = adapter.AddNotes(call, 1, 4, notes);
    cancel();
    ASSERT_FALSE(st.ok()) << f.label;
    EXPECT_EQ(st.text(),
              fmt::format("line 2 of {} ({} notes) {}; {} of {} notes were written before it (lines 1-1); lines 3-{} "
                          "({} notes) were not sent",
                          lines.size(), Json::parse(lines[1])["params"]["notes"].size(), f.error, first, notes.size(),
                          lines.size(), notes.size() - first - Json::parse(lines[1])["params"]["notes"].size()))
        << f.label;
    EXPECT_EQ(count->load(), 2) << f.label << ": nothing after the faulty line";
  }
}

// The plug-in may have added the notes before the reply was lost, so sending them again could
// double them. The adapter reports an unknown outcome and leaves the decision to the caller.
TEST_F(FLStudioAdapterTest, LostNoteWriteReplyIsNotResent) {
  // The peer takes the line and then closes the connection without answering.
  plugin.peer().SetResponder([](const std::string&) {
    velarion::testing::FakeLinePeer::Action a;
    a.close = true;
    return a;
  });
  EXPECT_EQ(adapter.AddNotes(ctx, 1, 0, TwoNotes()).text(),
            "outcome of \"write_notes\" unknown: connection closed by FL Studio plugin; check the DAW before "
            "repeating it");
  EXPECT_EQ(plugin.peer().Lines().size(), 1u);

  // Now the peer keeps the connection but stays silent, so the 150 ms deadline ends the wait. The
  // earlier close means this call first has to bring the link up again.
  plugin.peer().SetResponder([](const std::string&) { return velarion::testing::FakeLinePeer::Action{}; });
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, milliseconds(150));
  EXPECT_FALSE(adapter.AddNotes(short_ctx, 1, 0, TwoNotes()).ok());
  cancel();
  // Two lines for two calls: neither the lost connection nor the deadline led to a second send.
  EXPECT_EQ(plugin.peer().Lines().size(), 2u);
}

// The selection comes first and its failure ends the call, so no notes reach the plug-in for a
// channel that the script could not select.
TEST_F(FLStudioAdapterTest, AddNotesStopsWhenTheChannelCannotBeSelected) {
  script.On("select_channel", [](const Json& r) {
    return std::vector<std::string>{Frame({{"id", r["id"]}, {"status", "error"}, {"error", "no channel 9"}})};
  });
  EXPECT_EQ(adapter.AddNotes(ctx, 9, 0, TwoNotes()).text(), "FL Studio script error: no channel 9");
  EXPECT_TRUE(plugin.peer().Lines().empty());
}

TEST(FLStudioAdapter, WithoutThePluginNotesAndPluginCommandsAreRefused) {
  FakeScript script;
  int closed = velarion::testing::FreePort();
  Adapter adapter(PortsTo(script), PluginAt(closed));
  auto ctx = Context::Background();
  ASSERT_TRUE(adapter.Connect(ctx).ok());
  // The message names the port that was tried, which helps when the plug-in listens elsewhere.
  EXPECT_EQ(adapter.AddNotes(ctx, 0, 0, TwoNotes()).text(),
            "cannot write notes: Velarion native plugin (TCP:" + std::to_string(closed) + ") is not connected");
  // These commands belong to the plug-in. With the link down they are refused by name, not passed
  // to the script as a substitute.
  for (const char* cmd : {"ping", "render_project", "get_bridge_status", "get_transport_cache", "write_notes"}) {
    EXPECT_EQ(adapter.SendRawCommand(ctx, cmd, nullptr, std::nullopt).error().text(),
              std::string("command \"") + cmd + "\" requires the Velarion native plugin (not connected)");
  }
  // Covers AddNotes as well: it finds the plug-in missing before it changes the channel selection.
  EXPECT_TRUE(script.Requests().empty());
  // Step-grid commands belong to the script.
  auto grid = adapter.SendRawCommand(ctx, "get_grid_bits", {{"channel", 0}}, std::nullopt);
  ASSERT_TRUE(grid.ok()) << grid.error().text();
  EXPECT_EQ(script.Requests().back()["type"], "get_grid_bits");
}

// The command's name alone decides the link. Counting the growth on both sides shows that each
// command went to one link and not to the other as well.
TEST_F(FLStudioAdapterTest, RawCommandsRouteByName) {
  struct Row {
    const char* command;
    bool to_plugin;
  };
  const Row rows[] = {
      {"get_bridge_status", true}, {"get_transport_cache", true}, {"ping", true},
      {"load_audio_clip", true},   {"get_grid_bits", false},      {"set_grid_bit", false},
      {"get_session_info", false},
  };
  for (const auto& row : rows) {
    size_t script_before = Requests().size();
    size_t plugin_before = plugin.peer().Lines().size();
    auto got = adapter.SendRawCommand(ctx, row.command, nullptr, 2.0);
    ASSERT_TRUE(got.ok()) << row.command << ": " << got.error().text();
    EXPECT_EQ(Requests().size() - script_before, row.to_plugin ? 0u : 1u) << row.command;
    EXPECT_EQ(plugin.peer().Lines().size() - plugin_before, row.to_plugin ? 1u : 0u) << row.command;
  }
  // A raw command's own time-out is honoured on the script link.
  script.On("slow", [](const Json&) { return std::vector<std::string>{}; });
  auto start = Clock::now();
  auto slow = adapter.SendRawCommand(ctx, "slow", nullptr, 0.2);
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_EQ(slow.error().text(), "outcome of \"slow\" unknown: timed out waiting for response to slow (id=" +
                                     Last()["id"].get<std::string>() +
                                     ", timeout=200ms); check the DAW before repeating it");
}

// Non-ASCII text must cross the 7-bit port as escapes and come back whole.
TEST_F(FLStudioAdapterTest, NonAsciiNamesSurviveTheRoundTrip) {
  ASSERT_TRUE(adapter.SetTrackName(ctx, 0, "Café 🎹").ok());
  std::string frame = script.Frames().back();
  // The accented letter fits one escape. The keyboard sign, U+1F3B9, lies above FFFF and needs a
  // surrogate pair: D83C for the high part and DFB9 for the low.
  EXPECT_NE(frame.find(R"("name":"Caf\u00e9 \ud83c\udfb9")"), std::string::npos) << frame;
  // Leaves out the first and last byte, F0 and F7, which frame the message and have the high bit
  // set. Any such byte between them would break the SysEx message.
  for (size_t i = 1; i + 1 < frame.size(); ++i) EXPECT_LT(static_cast<unsigned char>(frame[i]), 0x80);
  // No canned answer is set for the channel list, so the name must come back in the fake script's
  // own reply and be decoded from its escapes.
  auto tracks = adapter.GetTracks(ctx);
  ASSERT_TRUE(tracks.ok());
  EXPECT_EQ((*tracks)[0].name, "Café 🎹");
}

}  // namespace
}  // namespace velarion::adapters::flstudio
