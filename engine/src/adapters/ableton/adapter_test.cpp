#include "adapters/ableton/adapter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "adapters/ableton/log_capture.h"
#include "adapters/ableton/osc.h"
#include "browserdb/test_fixture.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"

namespace velarion::adapters::ableton {
namespace {

using namespace std::chrono_literals;
using velarion::testing::FakeLinePeer;
using velarion::testing::TempDir;
using Action = FakeLinePeer::Action;
using testing::FakeVstDevice;
using testing::LogCapture;

// Builds an Action that answers with one line and keeps the default for its other fields. An
// Action with no replies leaves the request unanswered, which the timeout test relies on, and one
// with close set hangs up instead of replying.
Action Line(std::string line) {
  Action a;
  a.replies = {std::move(line)};
  return a;
}
// Wraps a result in the success envelope that the link unwraps. A braced argument follows the JSON
// library's rule: a list made of pairs that start with a string becomes an object, so {{"tempo",
// 120}} is an object while {1, 2} is an array.
Action Ok(const Json& result) { return Line(WriteJson(Json{{"status", "success"}, {"result", result}})); }
// Wraps a message in the error envelope. The message ends up in the log, while the caller gets a
// text such as: command "get_track_info" failed after 1 attempts. Tests that look for the message
// therefore have to look in the log.
Action Fail(const std::string& message) { return Line(WriteJson(Json{{"status", "error"}, {"message", message}})); }

// The Live browser fixture: built-in folders, devices, a pack and samples.
const char kLiveFiles[] =
    "INSERT INTO files VALUES"
    " (1,'Builtin',0,0,'',0,0), (2,'Devices',1,0,'',0,0), (3,'Instruments',2,0,'',0,0),"
    " (4,'Audio Effects',2,0,'',0,0), (5,'MIDI Effects',2,0,'',0,0), (6,'<plugins>',0,0,'',0,0),"
    " (7,'Resources',0,0,'',0,0), (8,'VST3',6,0,'',0,0), (9,'Vendor',8,0,'',0,0),"
    " (11,'Cool Pack',7,0,'',0,0), (12,'Samples',11,0,'',0,0),"
    " (20,'Operator',3,1,'op',256,0), (21,'Operator.adv',3,1,'op',32768,0),"
    " (22,'Operator Bass.adg',3,1,'op',256,0), (23,'Big Operator',9,1,'bo',65536,0),"
    " (24,'Operator Ghost',0,1,'og',256,0),"
    " (30,'Reverb',4,2,'rv',256,0), (31,'Arpeggiator',5,4,'arp',256,0), (32,'Odd Device',3,8,'x',256,0),"
    " (42,'Kick 01.wav',12,0,'',4,0), (43,'Kick Loose.wav',0,0,'',4,0);"
    "INSERT INTO metadata_values VALUES (100,'Sounds|Lead|Bass'), (101,'Drums|Kit');"
    "INSERT INTO metadata VALUES (22,1264941431,100);";

// The Remote Script stand-in answers by command type; unscripted commands succeed with
// an empty result, the session read (which proves the link in step) with a tempo.
class Script {
 public:
  using Handler = std::function<Action(const Json& request)>;
  // Sets the answer for one command type. A second call for the same type replaces the first,
  // which lets a test change Live's behaviour halfway through, and the lock covers a responder
  // that is looking up a handler at that moment.
  void On(const std::string& type, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[type] = std::move(h);
  }
  // Fixed-answer form: the action is copied into a handler that ignores the request. The lambda
  // converts to Handler and not to Action, so this call reaches the overload above and does not
  // recurse.
  void On(const std::string& type, Action a) {
    On(type, [a](const Json&) { return a; });
  }
  // The returned function keeps a pointer to this Script, so the Script must outlive the peer that
  // was given it. Rig keeps that order by declaring script before peer.
  FakeLinePeer::Responder Responder() {
    return [this](const std::string& line) {
      // With exceptions turned off, a line that is not JSON gives a discarded value here and does
      // not throw inside the peer's callback.
      Json request = Json::parse(line, nullptr, false);
      Handler h;
      {
        // The handler is copied out under the lock and run after the lock is released. The mutex
        // is not recursive, so a handler that called On while it was still held would deadlock,
        // and a slow handler would hold up a test that is re-scripting.
        std::lock_guard lock(mu_);
        if (auto it = handlers_.find(GetString(request, "type")); it != handlers_.end()) h = it->second;
      }
      // A handler scripted for this type wins over the default. The tempo has to be there: the
      // adapter refuses a session reply without that key, so an empty result would make the read
      // that checks the link fail in tests that have nothing to do with the session.
      if (!h && GetString(request, "type") == "get_session_info") return Ok({{"tempo", 120}});
      return h ? h(request) : Ok(Json::object());
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
};

// Settings for one Rig, filled in by designated initialisers. C++ wants those in declaration
// order, so with_db must be named before device_answers when both are given.
struct RigOptions {
  bool with_db = false;
  bool device_answers = true;
  std::string host = "127.0.0.1";
};

// One adapter with its own peer, device, log and data folder. The order of the members matters:
// the peer's callback uses script, the device's callback reads device_answers, and adapter comes
// last so that it is destroyed first, while the things it talks to still exist.
struct Rig {
  explicit Rig(RigOptions o = {})
      : peer(script.Responder(), o.host), device([this](const FakeVstDevice::Datagram& d) -> std::vector<std::string> {
          // A silent device sends no datagram at all, so the adapter's ping runs into
          // probe_timeout. The flag is read for each datagram, which lets a test turn the device
          // on or off between two calls.
          if (!device_answers) return {};
          auto msg = ParseOSCMessage(d.bytes);
          std::string address = msg.ok() ? msg->address : "?";
          // The ping gets an object because a null answer does not count as the device being
          // there. Requests to other addresses are echoed with their address and OSC type tags, so
          // a test can see from the result how its parameters were encoded.
          if (address == "/vst/ping") return {FakeVstDevice::Reply({{"ok", true}})};
          return {FakeVstDevice::Reply({{"address", address}, {"tags", msg.ok() ? msg->tags : ""}})};
        }) {
    // The device is already constructed by now and the flag still holds its initial true. That
    // makes no difference to a test, since nothing sends a datagram before the adapter is created
    // at the end of this constructor.
    device_answers = o.device_answers;
    // The database must be on disk before the adapter is made, because the adapter's constructor
    // is what opens it. A file written later would go unnoticed.
    if (o.with_db) browserdb::testing::WriteLiveDatabase(data.path(), "Live-files-1.db", kLiveFiles);
    AdapterOptions opts;
    opts.logger = log.logger();
    // The first port is where the bridge sends, here the fake device, and the second is where it
    // listens. Zero lets the system pick a free listening port, so several rigs can run without
    // fighting over one.
    opts.bridge_ports = {device.port(), 0};
    // Bounds what a device that stays silent costs per probe. Connect waits for the probe here,
    // because probing in the background is left off.
    opts.probe_timeout = 600ms;
    // Always set, so the environment is never consulted and a Live installation on the test
    // machine cannot leak into the results. Without with_db the folder holds no database, and
    // searches go to the peer.
    opts.browser_data_folder = data.path();
    adapter = std::make_unique<Adapter>(o.host, peer.port(), opts);
  }

  // Parses what the peer received, in the order of its lines. Unlike the responder this uses the
  // throwing parse, so a malformed request ends the test with an exception and does not pass
  // unseen.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    for (const auto& l : peer.Lines()) out.push_back(Json::parse(l));
    return out;
  }
  // The command types alone, for tests that care about which commands went out and in what order
  // but not about their parameters.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(GetString(r, "type"));
    return out;
  }
  // Gives the sender's port for each ping the device received and leaves other datagrams out. Two
  // equal entries mean both pings came from the same bound socket, so the result shows whether a
  // bridge was reused as well as how often it was probed.
  std::vector<std::string> Pings() const {
    std::vector<std::string> out;
    for (const auto& d : device.Received()) {
      auto m = ParseOSCMessage(d.bytes);
      if (m.ok() && m->address == "/vst/ping") out.push_back(std::to_string(d.from_port));
    }
    return out;
  }

  ContextPtr ctx = Context::Background();
  LogCapture log;
  Script script;
  TempDir data;
  FakeLinePeer peer;
  // Atomic because the test writes it while the device's callback may be reading it.
  std::atomic<bool> device_answers{true};
  FakeVstDevice device;
  std::unique_ptr<Adapter> adapter;
};

// Puts the name and the two bridge flags into one text. The flags are shown apart because they can
// differ: a probe in Connect sets both, while a set-up on first use raises only the vst one.
std::string CapsLine(const DAWCapabilities& c) {
  return c.daw_name + " vst=" + (c.has_vst_bridge ? "1" : "0") + " osc=" + (c.supports_osc ? "1" : "0");
}

// ---- connecting and the VST bridge ---------------------------------------------------

TEST(AbletonAdapter, CapabilitiesFollowTheProbe) {
  // The same Connect with and without an answering device. Connect succeeds either way, and only
  // the flags and the log message differ.
  const struct {
    bool device_answers;
    const char* caps;
    const char* log;
  } cases[] = {
      {true, "Ableton Live vst=1 osc=1", "msg=\"VST bridge device detected\""},
      {false, "Ableton Live vst=0 osc=0", "msg=\"VST bridge device not available\""},
  };
  for (const auto& c : cases) {
    Rig rig({.device_answers = c.device_answers});
    // The name is known from construction on, while the flags stay down until a probe has been
    // answered.
    EXPECT_EQ(CapsLine(rig.adapter->GetCapabilities()), "Ableton Live vst=0 osc=0") << "before Connect";
    ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
    DAWCapabilities caps = rig.adapter->GetCapabilities();
    EXPECT_EQ(CapsLine(caps), c.caps);
    EXPECT_TRUE(caps.can_load_devices && caps.has_session_view && !caps.has_step_sequencer);
    EXPECT_EQ(caps.max_realtime_rate_hz, 50);
    EXPECT_EQ(rig.log.Count({c.log, "component=ableton.adapter"}), 1u);
    EXPECT_EQ(rig.peer.connections(), 1);
    EXPECT_TRUE(*rig.adapter->IsConnected(rig.ctx));
    // One ping in both cases, so a probe that gets no answer is not repeated within the same
    // Connect.
    ASSERT_EQ(rig.Pings().size(), 1u);
  }
}

TEST(AbletonAdapter, FailedConnectChangesNothing) {
  int port;
  {
    // Starts a peer just to learn a port and closes it at the end of the block. The number then
    // belongs to nobody, so connecting to it is refused at once and no timeout has to be waited
    // out.
    FakeLinePeer gone([](const std::string&) { return Action{}; });
    port = gone.port();
  }
  LogCapture log;
  FakeVstDevice device([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  AdapterOptions opts;
  opts.logger = log.logger();
  opts.bridge_ports = {device.port(), 0};
  opts.browser_data_folder = "";
  Adapter adapter("127.0.0.1", port, opts);
  Status st = adapter.Connect(Context::Background());
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. What follows the address is the system's own wording
  // for the refusal, so it is not compared.
  EXPECT_EQ(st.text().rfind("connect to Ableton at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << st.text();
  EXPECT_TRUE(device.Received().empty()) << "no probe without the link";
  EXPECT_EQ(CapsLine(adapter.GetCapabilities()), "Ableton Live vst=0 osc=0");
}

// Follows one bridge through three probes: answered at the first Connect, unanswered at the
// second, and answered again on first use. The bridge object and its port are kept throughout,
// even while the device is silent.
TEST(AbletonAdapter, ReconnectKeepsAndReprobesTheBridge) {
  Rig rig;
  ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  // A command that loses its stream leaves the link down; the session then calls Connect.
  rig.script.On("do_x", Action{{}, "", 0ms, true});
  ASSERT_FALSE(rig.adapter->SendRawCommand(rig.ctx, "do_x", Json(), std::nullopt).ok());
  ASSERT_FALSE(*rig.adapter->IsConnected(rig.ctx));
  // Switched off after the first probe succeeded, so the second Connect has to take back flags
  // that are already set, not merely leave them down.
  rig.device_answers = false;
  ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  auto pings = rig.Pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0], pings[1]) << "the second probe goes through the bridge already holding the port";
  // A second bind would log this line again, so the count backs up the comparison of the ports.
  EXPECT_EQ(rig.log.Count({"VST bridge UDP listener ready"}), 1u) << "bound once";
  EXPECT_EQ(CapsLine(rig.adapter->GetCapabilities()), "Ableton Live vst=0 osc=0") << "the device stopped answering";

  // The held bridge is re-probed on first use once the device answers again.
  rig.device_answers = true;
  // A timeout of zero asks for the bridge's default wait, not for an immediate return.
  auto r = rig.adapter->VSTBridgeCommand(rig.ctx, "/vst/info", Json(), 0ms);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(GetString(*r, "address"), "/vst/info");
  pings = rig.Pings();
  // One ping from each Connect and one from the command. The /vst/info request itself also reached
  // the device but is not counted, because Pings keeps only the ping address.
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2], pings[0]);
  // The failed second probe cleared both flags, and a set-up on first use raises the vst flag
  // alone, so osc stays 0 although the device had answered at the first Connect.
  EXPECT_EQ(CapsLine(rig.adapter->GetCapabilities()), "Ableton Live vst=1 osc=0");
}

TEST(AbletonAdapter, BridgeIsSetUpOnFirstUse) {
  Rig rig({.device_answers = false});
  ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  // The device was silent at Connect and still is, so the command probes again, gets nothing and
  // gives up with the hint for the user. The /vst/info request is not what times out here.
  EXPECT_EQ(rig.adapter->VSTBridgeCommand(rig.ctx, "/vst/info", Json(), 0ms).error().text(),
            "VST bridge not responding (ensure Velarion_VST.amxd is loaded and unlocked)");
  rig.device_answers = true;
  auto r = rig.adapter->VSTBridgeCommand(rig.ctx, "/vst/set", {{"index", 3}, {"value", 0.5}}, 0ms);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // One tag per parameter, in key order: index 3 goes out as an OSC int (i) and value 0.5 as a
  // float (f), which together give "if".
  EXPECT_EQ(GetString(*r, "tags"), "if");
  EXPECT_EQ(rig.log.Count({"msg=\"VST bridge device detected (lazy reconnect)\""}), 1u);
  EXPECT_EQ(CapsLine(rig.adapter->GetCapabilities()), "Ableton Live vst=1 osc=0") << "only the bridge flag is set";
  // Held now: the next command goes straight through.
  ASSERT_TRUE(rig.adapter->VSTBridgeCommand(rig.ctx, "/vst/info", Json(), 0ms).ok());
  // Three pings over the whole test: one in Connect, one for the refused command and one for the
  // /vst/set that found the device. The last command added none, because a bridge whose last probe
  // was answered is used without another ping.
  EXPECT_EQ(rig.Pings().size(), 3u);
}

// Built by hand and not with Rig, since Rig listens on port 0 and so could never meet a port that
// is taken. The failure shows up at the first command, not in Connect.
TEST(AbletonAdapter, BridgePortTakenGivesTheSetUpError) {
  // This socket holds the port for the length of the test. The address leaves the port at zero, so
  // bind takes any free one, and getsockname then tells which number it was.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket address stores the port in network byte order. Without ntohs the adapter would be
  // given another number on a little-endian machine, and its bind could succeed.
  int port = ntohs(a.sin_port);

  LogCapture log;
  Script script;
  FakeLinePeer peer(script.Responder());
  AdapterOptions opts;
  opts.logger = log.logger();
  // The second number is the listening port the blocker holds, so set-up fails in bind. The first
  // is the port to send to and plays no part, since the bridge is not ready to send.
  opts.bridge_ports = {9, port};
  opts.browser_data_folder = "";
  Adapter adapter("127.0.0.1", peer.port(), opts);
  ASSERT_TRUE(adapter.Connect(Context::Background()).ok()) << "a port held elsewhere never fails Connect";
  EXPECT_EQ(CapsLine(adapter.GetCapabilities()), "Ableton Live vst=0 osc=0");
  EXPECT_EQ(log.Count({"VST bridge device not available"}), 0u) << "a failed bind is not logged";
  auto r = adapter.VSTBridgeCommand(Context::Background(), "/vst/info", Json(), 0ms);
  ASSERT_FALSE(r.ok());
  // Compares the start only: the hint, the step that failed and the port. The system's reason for
  // the failed bind follows and is left out of the comparison.
  EXPECT_EQ(r.error().text().rfind("VST bridge not available (ensure Velarion_VST.amxd is loaded on a track): bind "
                                   "VST bridge recv port " +
                                       std::to_string(port) + ": ",
                                   0),
            0u)
      << r.error().text();
  ::close(blocker);
}

// ---- reading replies -----------------------------------------------------------------

TEST(AbletonAdapter, SessionInfoTakesDefaultsForMissingKeys) {
  // Shows how values are read: a number is cut to an integer, so a numerator of 7.9 gives 7, and a
  // key with a value of the wrong type is treated as not read. The first and last replies pass the
  // check for a tempo because the key is present, although neither null nor "fast" gives a tempo
  // in the result.
  const struct {
    Json result;
    const char* info;
  } cases[] = {
      {{{"tempo", nullptr}},
       // What the Remote Script left out is left out: no 120 BPM, no 4/4, no 4-beat loop, no zeros.
       R"({"daw_name":"Ableton Live","daw_version":""})"},
      {{{"tempo", 128.5},
        {"time_signature_numerator", 7.9},
        {"time_signature_denominator", 8},
        {"is_playing", true},
        {"is_recording", true},
        {"current_song_time", 16.25},
        {"loop_start", 8},
        {"loop_length", 16},
        {"loop_on", true},
        {"track_count", 5},
        {"scene_count", 8},
        {"metronome", true},
        {"live_version", "12.1.5"}},
       R"({"daw_name":"Ableton Live","daw_version":"12.1.5","is_playing":true,"is_recording":true,"loop_enabled":true,)"
       R"("loop_length":16,"loop_start":8,"metronome_enabled":true,"scene_count":8,"song_time":16.25,"tempo":128.5,)"
       R"("time_signature_den":8,"time_signature_num":7,"track_count":5})"},
      {{{"tempo", "fast"}, {"is_playing", 1}, {"live_version", 12}, {"metronome", "yes"}},
       // A key present with a value of another type is not read either.
       R"({"daw_name":"Ableton Live","daw_version":""})"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.script.On("get_session_info", Ok(c.result));
    auto info = rig.adapter->GetSessionInfo(rig.ctx);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(WriteJson(info->ToJson()), c.info);
    // One read sends one line, and a command without parameters has no "params" key at all.
    EXPECT_EQ(rig.peer.Lines(), std::vector<std::string>{R"({"type":"get_session_info"})"});
  }
  // Without the tempo it is no session info: maybe another command's reply.
  Rig rig;
  // The empty result has to be scripted, because the default answer for this command carries a
  // tempo and would be accepted.
  rig.script.On("get_session_info", Ok(Json::object()));
  auto stray = rig.adapter->GetSessionInfo(rig.ctx);
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().text().find("the reply has no \"tempo\""), std::string::npos) << stray.error().text();
}

// The type follows a fixed precedence: return before master, master before group, group before
// midi, and audio when no flag applies. A flag counts only as a JSON true, so is_midi set to 1
// leaves the track audio.
TEST(AbletonAdapter, TrackTypesAndCounts) {
  // Stands for a count that was not read, as opposed to the 0 that a reply with clip_count 0
  // gives. A clip_count of 3.7 is cut to 3, and where slots come with a clip_count of 0 the slots
  // are counted: has_clip true, false, true and a stray 5 give 2.
  const std::optional<int64_t> unread;
  const struct {
    Json track;
    const char* type;
    std::optional<int64_t> clips;  // empty: the reply gave no count and no slots to count
  } cases[] = {
      {{{"name", "x"}}, "audio", unread},
      {{{"is_master", true}, {"is_midi_track", true}}, "master", unread},
      {{{"is_return_track", true}, {"is_master", true}}, "return", unread},
      {{{"is_foldable", true}}, "group", unread},
      {{{"is_group_track", true}, {"is_midi", true}}, "group", unread},
      {{{"has_midi_input", true}}, "midi", unread},
      {{{"is_midi", 1}}, "audio", unread},
      {{{"clip_count", 3.7}}, "audio", 3},
      {{{"clip_count", 0}, {"clip_slots", {{{"has_clip", true}}, {{"has_clip", false}}, {{"has_clip", true}}, 5}}},
       "audio",
       2},
      {{{"clip_count", 0}}, "audio", 0},
      {{{"clip_slots", "many"}}, "audio", unread},
  };
  for (const auto& c : cases) {
    Rig rig;
    Json track = c.track;
    // GetTrack refuses a reply without a name, so each case is given one and the table need not
    // repeat it.
    track["name"] = "T";
    rig.script.On("get_track_info", Ok(track));
    auto t = rig.adapter->GetTrack(rig.ctx, 4);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->type, c.type) << c.track.dump();
    EXPECT_EQ(t->clip_count, c.clips) << c.track.dump();
    EXPECT_EQ(t->index, 4) << "the track asked for when the reply has no index";
  }
}

TEST(AbletonAdapter, TracksSkipNonObjectsAndLeaveOutWhatWasNotRead) {
  Rig rig;
  // The reply mixes a string, a track with just a name and a full track. The string is dropped,
  // and Bass, second in the array and without an index of its own, is reported with index 0. The
  // three entries of "devices" are counted by number whatever their type, hence device_count 3.
  rig.script.On("get_all_tracks_info", Ok({{"tracks",
                                            {"text",
                                             {{"name", "Bass"}},
                                             {{"index", 1},
                                              {"name", "Drums"},
                                              {"color", 5},
                                              {"arm", true},
                                              {"mute", true},
                                              {"solo", true},
                                              {"volume", 0.5},
                                              {"pan", -0.25},
                                              {"devices", {1, "x", {}}}}}}}));
  auto tracks = rig.adapter->GetTracks(rig.ctx);
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ(WriteJson((*tracks)[0].ToJson()), R"({"index":0,"name":"Bass","type":"audio"})");
  EXPECT_EQ(WriteJson((*tracks)[1].ToJson()),
            R"({"color":5,"device_count":3,"index":1,"is_armed":true,"is_muted":true,)"
            R"("is_soloed":true,"name":"Drums","pan":-0.25,"type":"audio","volume":0.5})");
  // A "tracks" key of the wrong type gives an empty list. A reply without the key is an error
  // instead, as a later test shows.
  rig.script.On("get_all_tracks_info", Ok({{"tracks", "none"}}));
  EXPECT_TRUE(rig.adapter->GetTracks(rig.ctx)->empty());
}

TEST(AbletonAdapter, ClipsNotesDevicesParametersMixer) {
  Rig rig;
  // One reply serves three methods: GetClips, GetDevices and GetMixerState each send
  // get_track_info and take their own part of the result, so a change to this fixture touches the
  // expectations of all three.
  rig.script.On(
      "get_track_info",
      Ok({{"clip_slots",
           {{{"index", 0}, {"has_clip", false}},
            {{"index", 2}, {"has_clip", true}, {"clip", {{"name", "Verse"}, {"index", 9}}}},
            {{"index", 3}, {"has_clip", true}},
            {{"index", 4}, {"has_clip", 1}},
            {{"index", 5},
             {"has_clip", true},
             {"clip", {{"length", 8}, {"looping", false}, {"is_playing", true}, {"color", 7}, {"has_notes", true}}}}}},
          {"devices",
           {{{"name", "Operator"}, {"class_name", "Operator"}, {"parameter_count", 3}},
            {{"index", 1}, {"is_enabled", false}, {"type", "audio_effect"}},
            "junk"}},
          {"volume", 0.7},
          {"sends", {0.5, {{"value", 0.25}}, "x", {{"value", "loud"}}}},
          {"peak_left", 0.1}}));
  auto clips = rig.adapter->GetClips(rig.ctx, 1);
  ASSERT_TRUE(clips.ok());
  std::vector<std::string> got;
  for (const auto& c : *clips) got.push_back(WriteJson(c.ToJson()));
  // Slots 2, 3 and 5 remain: slot 0 is empty, and slot 4 says has_clip 1, which is not a JSON
  // true. The slot's index is used over the clip's own, so Verse is at 2 and not at 9, and slot 3
  // gives a clip although the reply does not describe it.
  EXPECT_EQ(got, (std::vector<std::string>{
                     // A clip whose read gave no length (or no state) is not taken as a playing-less bar.
                     R"({"index":2,"name":"Verse"})", R"({"index":3})",
                     R"({"color":7,"has_notes":true,"index":5,"is_looping":false,"is_playing":true,"length":8})"}));

  auto devices = rig.adapter->GetDevices(rig.ctx, 1);
  ASSERT_TRUE(devices.ok());
  // The "junk" string is dropped and the two objects are kept. The first has no index and is
  // reported as 0, and its enabled state is left out because the reply did not give it.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(WriteJson((*devices)[0].ToJson()),
            R"({"class_name":"Operator","index":0,"name":"Operator","parameter_count":3})");
  EXPECT_EQ(WriteJson((*devices)[1].ToJson()), R"({"enabled":false,"index":1,"name":"","type":"audio_effect"})");

  auto mixer = rig.adapter->GetMixerState(rig.ctx, 1);
  ASSERT_TRUE(mixer.ok());
  // A send may be a plain number or an object with a value. From the four entries 0.5 and 0.25 are
  // read, the string "x" is dropped, and the object whose value is text stays in the list as 0.
  EXPECT_EQ(WriteJson(mixer->ToJson()), R"({"peak_left":0.1,"sends":[0.5,0.25,0],"volume":0.7})");
  rig.script.On("get_track_info", Ok({{"volume", "loud"}}));
  // The key is there, so the reply is accepted as a mixer strip, but its value is not a number and
  // so the result has no volume.
  EXPECT_EQ(WriteJson(rig.adapter->GetMixerState(rig.ctx, 1)->ToJson()), "{}");
  // Without the volume it is no mixer strip: maybe an acknowledgement meant for another command.
  rig.script.On("get_track_info", Ok(Json::object()));
  auto stray = rig.adapter->GetMixerState(rig.ctx, 1);
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().text().find("the reply has no \"volume\""), std::string::npos) << stray.error().text();

  // The second and third notes lack all the musical values and get the fixed defaults: pitch 60,
  // start 0, length 0.25 and velocity 100. The note_id 12.9 is cut to 12, while "7" is text and
  // not read, so those two notes come out the same.
  rig.script.On("get_clip_notes", Ok({{"notes",
                                       {{{"pitch", 64},
                                         {"start_time", 1.5},
                                         {"duration", 0.5},
                                         {"velocity", 90},
                                         {"mute", true},
                                         {"note_id", 12.9}},
                                        Json::object(),
                                        {{"note_id", "7"}}}}}));
  auto notes = rig.adapter->GetClipNotes(rig.ctx, 1, 2);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 3u);
  EXPECT_EQ(WriteJson((*notes)[0].ToJson()),
            R"({"duration":0.5,"mute":true,"note_id":12,"pitch":64,"start_time":1.5,"velocity":90})");
  EXPECT_EQ(WriteJson((*notes)[1].ToJson()), R"({"duration":0.25,"pitch":60,"start_time":0,"velocity":100})");
  EXPECT_EQ(WriteJson((*notes)[2].ToJson()), R"({"duration":0.25,"pitch":60,"start_time":0,"velocity":100})");

  // The reply's min and max appear as min_value and max_value. An empty object still counts as a
  // parameter, with index 0 and an empty name, and its value and range are left out.
  rig.script.On("get_device_parameters", Ok({{"parameters",
                                              {{{"index", 2},
                                                {"name", "Cutoff"},
                                                {"value", 0.3},
                                                {"min", -1},
                                                {"max", 2},
                                                {"display_value", "300 Hz"},
                                                {"is_quantized", true}},
                                               Json::object()}}}));
  auto params = rig.adapter->GetDeviceParameters(rig.ctx, 1, 0);
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ(
      WriteJson((*params)[0].ToJson()),
      R"({"display_value":"300 Hz","index":2,"is_quantized":true,"max_value":2,"min_value":-1,"name":"Cutoff","value":0.3})");
  EXPECT_EQ(WriteJson((*params)[1].ToJson()), R"({"index":0,"name":""})");
}

TEST(AbletonAdapter, ReadFailuresReturnZeroRecordsAndTheLinkError) {
  Rig rig;
  rig.script.On("get_track_info", Fail("no track 9"));
  auto mixer = rig.adapter->GetMixerState(rig.ctx, 9);
  ASSERT_FALSE(mixer.ok());
  // Names the command and the number of attempts, which is one: an error reply is an answer, so it
  // is not sent again. What Live said about it is checked in the log below.
  EXPECT_EQ(mixer.error().text(), R"(command "get_track_info" failed after 1 attempts)");
  EXPECT_EQ(rig.log.Count({"command failed", "ableton error: no track 9"}), 1u);
}

// ---- what each operation sends -------------------------------------------------------

TEST(AbletonAdapter, OperationsSendTheirCommands) {
  using Op = std::function<Status(Adapter&, const ContextPtr&)>;
  Note n1;
  n1.pitch = 60;
  n1.start_time = 0;
  n1.duration = 0.5;
  n1.velocity = 100;
  // Set so that the expected line can show it missing: AddNotes sends pitch, start, length,
  // velocity and mute, but no id.
  n1.note_id = 99;
  Note n2 = n1;
  n2.pitch = 64;
  n2.start_time = 1.25;
  n2.mute = true;
  const struct {
    const char* name;
    Op op;
    const char* line;
  } cases[] = {
      {"AddNotes",
       [&](Adapter& a, const ContextPtr& c) {
         return a.AddNotes(c, 1, 2, {n1, n2});
       },
       R"({"params":{"clip_index":2,"notes":[{"duration":0.5,"mute":false,"pitch":60,"start_time":0,"velocity":100},)"
       R"({"duration":0.5,"mute":true,"pitch":64,"start_time":1.25,"velocity":100}],"track_index":1},"type":"add_notes_to_clip"})"},
      {"DeleteClip", [](Adapter& a, const ContextPtr& c) { return a.DeleteClip(c, 1, 2); },
       R"({"params":{"clip_index":2,"track_index":1},"type":"delete_clip"})"},
      {"DeleteTrack", [](Adapter& a, const ContextPtr& c) { return a.DeleteTrack(c, 3); },
       R"({"params":{"track_index":3},"type":"delete_track"})"},
      {"FireClip", [](Adapter& a, const ContextPtr& c) { return a.FireClip(c, 0, 1); },
       R"({"params":{"clip_index":1,"track_index":0},"type":"fire_clip"})"},
      {"StopClip", [](Adapter& a, const ContextPtr& c) { return a.StopClip(c, 0, 1); },
       R"({"params":{"clip_index":1,"track_index":0},"type":"stop_clip"})"},
      {"RemoveNotes", [](Adapter& a, const ContextPtr& c) { return a.RemoveNotes(c, 1, 0, 2, 6, 0, 127); },
       R"({"params":{"clip_index":0,"from_pitch":0,"from_time":2,"pitch_span":127,"time_span":4,"track_index":1},"type":"remove_notes_range"})"},
      {"SetDeviceEnabled", [](Adapter& a, const ContextPtr& c) { return a.SetDeviceEnabled(c, 1, 2, false); },
       R"({"params":{"device_index":2,"enabled":false,"track_index":1},"type":"set_device_enabled"})"},
      {"SetDeviceParameter",
       [](Adapter& a, const ContextPtr& c) { return a.SetDeviceParameter(c, 1, 2, "Cutoff", 0.5); },
       R"({"params":{"device_index":2,"parameter_name":"Cutoff","track_index":1,"value":0.5},"type":"set_device_parameter"})"},
      {"SetLoop", [](Adapter& a, const ContextPtr& c) { return a.SetLoop(c, 4, 8, true); },
       R"({"params":{"enabled":true,"length":8,"start":4},"type":"set_song_loop"})"},
      {"SetSongPosition", [](Adapter& a, const ContextPtr& c) { return a.SetSongPosition(c, 12.5); },
       R"({"params":{"time":12.5},"type":"set_song_time"})"},
      {"SetTempo", [](Adapter& a, const ContextPtr& c) { return a.SetTempo(c, 120); },
       R"({"params":{"tempo":120},"type":"set_tempo"})"},
      {"SetTrackColor", [](Adapter& a, const ContextPtr& c) { return a.SetTrackColor(c, 1, 13); },
       R"({"params":{"color_index":13,"track_index":1},"type":"set_track_color"})"},
      {"SetTrackMute", [](Adapter& a, const ContextPtr& c) { return a.SetTrackMute(c, 1, true); },
       R"({"params":{"mute":true,"track_index":1},"type":"set_track_mute"})"},
      {"SetTrackName", [](Adapter& a, const ContextPtr& c) { return a.SetTrackName(c, 1, "Bass & <Sub>"); },
       R"({"params":{"name":"Bass \u0026 \u003cSub\u003e","track_index":1},"type":"set_track_name"})"},
      {"SetTrackPan", [](Adapter& a, const ContextPtr& c) { return a.SetTrackPan(c, 1, -0.5); },
       R"({"params":{"pan":-0.5,"track_index":1},"type":"set_track_pan"})"},
      {"SetTrackSend", [](Adapter& a, const ContextPtr& c) { return a.SetTrackSend(c, 1, 0, 0.3); },
       R"({"params":{"send_index":0,"track_index":1,"value":0.3},"type":"set_track_send"})"},
      {"SetTrackSolo", [](Adapter& a, const ContextPtr& c) { return a.SetTrackSolo(c, 1, false); },
       R"({"params":{"solo":false,"track_index":1},"type":"set_track_solo"})"},
      {"SetTrackVolume", [](Adapter& a, const ContextPtr& c) { return a.SetTrackVolume(c, 1, 0.8); },
       R"({"params":{"track_index":1,"volume":0.8},"type":"set_track_volume"})"},
      {"StartPlayback", [](Adapter& a, const ContextPtr& c) { return a.StartPlayback(c); },
       R"({"type":"start_playback"})"},
      {"StopPlayback", [](Adapter& a, const ContextPtr& c) { return a.StopPlayback(c); },
       R"({"type":"stop_playback"})"},
      {"Undo", [](Adapter& a, const ContextPtr& c) { return a.Undo(c); }, R"({"type":"undo"})"},
      {"Redo", [](Adapter& a, const ContextPtr& c) { return a.Redo(c); }, R"({"type":"redo"})"},
      {"GetViewState", [](Adapter& a, const ContextPtr& c) { return a.GetViewState(c).status(); },
       R"({"type":"get_view_state"})"},
      {"GetDeviceParameters", [](Adapter& a, const ContextPtr& c) { return a.GetDeviceParameters(c, 1, 2).status(); },
       R"({"params":{"device_index":2,"track_index":1},"type":"get_device_parameters"})"},
      {"GetClips", [](Adapter& a, const ContextPtr& c) { return a.GetClips(c, 3).status(); },
       R"({"params":{"track_index":3},"type":"get_track_info"})"},
      {"GetTracks", [](Adapter& a, const ContextPtr& c) { return a.GetTracks(c).status(); },
       R"({"type":"get_all_tracks_info"})"},
      {"CreateClip", [](Adapter& a, const ContextPtr& c) { return a.CreateClip(c, 1, 2, 8).status(); },
       R"({"params":{"clip_index":2,"length":8,"track_index":1},"type":"create_clip"})"},
      {"SendRawCommand",
       [](Adapter& a, const ContextPtr& c) { return a.SendRawCommand(c, "get_x", Json(), {}).status(); },
       R"({"type":"get_x"})"},
      {"SendRawCommand with params",
       [](Adapter& a, const ContextPtr& c) { return a.SendRawCommand(c, "x", Json::object(), 1.0).status(); },
       R"({"params":{},"type":"x"})"},
  };
  Rig rig;
  // Reads refuse a reply without their main key, and the script's default is an empty result, so
  // the read commands need replies with those keys or their cases would fail before the lines are
  // compared. The track reply carries several keys because more than one method reads it.
  rig.script.On("get_device_parameters", Ok({{"parameters", Json::array()}}));
  rig.script.On("get_clip_notes", Ok({{"notes", Json::array()}}));
  rig.script.On("get_all_tracks_info", Ok({{"tracks", Json::array()}}));
  rig.script.On("get_track_info",
                Ok({{"name", "T"}, {"volume", 0.85}, {"clip_slots", Json::array()}, {"devices", Json::array()}}));
  for (const auto& c : cases) {
    // The cases share one rig and the peer keeps its lines, so the count taken before the call
    // marks where this case's own lines begin.
    size_t before = rig.peer.Lines().size();
    Status st = c.op(*rig.adapter, rig.ctx);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.text();
    auto lines = rig.peer.Lines();
    // A change is followed by the session read that proves the link in step.
    std::vector<std::string> sent(lines.begin() + static_cast<long>(before), lines.end());
    // Dropped only when it is the second of exactly two lines. A stray extra command therefore
    // still fails the size check below, and an operation that sent its command alone passes as
    // well.
    if (sent.size() == 2 && sent[1] == R"({"type":"get_session_info"})") sent.pop_back();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent.back(), c.line) << c.name;
  }
}

TEST(AbletonAdapter, ResultsOfCreateAndRaw) {
  Rig rig;
  // The reply gives a length of 99 to show which source wins: the clip comes back with the length
  // asked for, 8, and with the name from Live.
  rig.script.On("create_clip", Ok({{"name", "New Clip"}, {"length", 99}}));
  auto clip = rig.adapter->CreateClip(rig.ctx, 1, 2, 8);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(
      WriteJson(clip->ToJson()),
      R"({"color":0,"has_notes":false,"index":2,"is_looping":false,"is_playing":false,"is_recording":false,"length":8,"name":"New Clip"})");

  rig.script.On("get_view_state", Ok({{"view", "Session"}, {"selected_track", 2}}));
  EXPECT_EQ(WriteJson(*rig.adapter->GetViewState(rig.ctx)), R"({"selected_track":2,"view":"Session"})");
  rig.script.On("do_x", Ok({1, 2}));
  // A raw command returns an object, so a result that is not one, here an array, is put under a
  // "result" key. An object, like the view state above, is passed on as it is.
  EXPECT_EQ(WriteJson(*rig.adapter->SendRawCommand(rig.ctx, "do_x", Json(), std::nullopt)), R"({"result":[1,2]})");
}

// The timeout of 0.25 must last at least 250 ms; taken as milliseconds it would end almost at
// once. There is no upper bound, because that would depend on how busy the machine is.
TEST(AbletonAdapter, RawCommandTimeoutIsInSeconds) {
  Rig rig;
  rig.script.On("do_slow", Action{});  // never answers
  auto start = Clock::now();
  auto r = rig.adapter->SendRawCommand(rig.ctx, "do_slow", Json(), 0.25);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(Clock::now() - start, 250ms);
  // Without a reply nobody knows whether Live carried the command out. The error says so and does
  // not call the command failed, since repeating it could apply a change twice.
  EXPECT_EQ(r.error().text(), R"(outcome of "do_slow" unknown: read: i/o timeout; check the DAW before repeating it)");
  EXPECT_EQ(rig.log.Count({"command failed", "read: i/o timeout"}), 1u);
}

// A created track is described by what Live said of it: its place and name, no mix.
TEST(AbletonAdapter, CreatedTracksAreNamedAfterwards) {
  // An empty name sends no rename and keeps the name from Live's reply. A given name costs a
  // second command, and the returned track then carries the name asked for.
  const struct {
    bool midi;
    const char* name;
    bool rename_fails;
    std::vector<std::string> types;
    const char* track;
  } cases[] = {
      {true, "", false, {"create_midi_track"}, R"({"index":4,"name":"4-MIDI","type":"midi"})"},
      {true, "Bass", false, {"create_midi_track", "set_track_name"}, R"({"index":4,"name":"Bass","type":"midi"})"},
      {false, "Vox", true, {"create_audio_track", "set_track_name"}, R"({"index":4,"name":"Vox","type":"audio"})"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.script.On("create_midi_track", Ok({{"index", 4}, {"name", "4-MIDI"}}));
    rig.script.On("create_audio_track", Ok({{"index", 4}, {"name", "4-Audio"}}));
    if (c.rename_fails) rig.script.On("set_track_name", Fail("locked"));
    auto t =
        c.midi ? rig.adapter->CreateMIDITrack(rig.ctx, -1, c.name) : rig.adapter->CreateAudioTrack(rig.ctx, -1, c.name);
    if (c.rename_fails) {
      // The track is there under Live's name, not the one asked for: the call says so.
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(),
                "Live created track 4 but did not name it \"Vox\" (command \"set_track_name\" failed after 1 "
                "attempts); it keeps the name Live gave it");
    } else {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_EQ(WriteJson(t->ToJson()), c.track);
    }
    EXPECT_EQ(rig.Types(), c.types);
    // The -1 goes to Live unchanged and is not turned into a position by the adapter.
    EXPECT_EQ(GetInt(rig.Requests()[0]["params"], "index"), -1);
    if (c.types.size() > 1) {
      // The rename uses index 4 from the create reply and not the -1 that was asked for, so it
      // depends on the reply having come first.
      EXPECT_EQ(WriteJson(rig.Requests()[1]["params"]), WriteJson(Json{{"name", c.name}, {"track_index", 4}}));
    }
    EXPECT_EQ(rig.log.Count({"level=WARN", "msg=\"failed to set track name after creation\"", "track=4"}),
              c.rename_fails ? 1u : 0u);
  }
}

TEST(AbletonAdapter, ACreateThatDoesNotSayWhereChangesNothingElse) {
  // Three replies without a usable index: nothing at all, only a name, and an index given as text.
  // "4" is not converted to a number, so it is treated like a missing one.
  for (const Json& result : {Json::object(), Json{{"name", "4-MIDI"}}, Json{{"index", "4"}}}) {
    Rig rig;
    rig.script.On("create_midi_track", Ok(result));
    auto t = rig.adapter->CreateMIDITrack(rig.ctx, -1, "Lead");
    ASSERT_FALSE(t.ok()) << result.dump();
    EXPECT_EQ(t.error().text(), "Live created a track but did not say where; nothing else was changed");
    // No rename goes to track 0, which is somebody else's.
    EXPECT_EQ(rig.Types(), std::vector<std::string>{"create_midi_track"}) << result.dump();
  }
}

TEST(AbletonAdapter, ReadsWithoutTheirKeysGiveNoFigures) {
  Rig rig;
  // The replies below are successes with an empty result, so the errors come from the adapter's
  // own check for the key and not from Live. Each text names the command and the first key the
  // method needs.
  rig.script.On("get_track_info", Ok(Json::object()));
  rig.script.On("get_all_tracks_info", Ok(Json::object()));
  rig.script.On("get_clip_notes", Ok(Json::object()));
  rig.script.On("get_device_parameters", Ok(Json::object()));
  EXPECT_EQ(rig.adapter->GetTrack(rig.ctx, 1).error().text(), R"(Live's reply to "get_track_info" has no "name")");
  EXPECT_EQ(rig.adapter->GetClips(rig.ctx, 1).error().text(),
            R"(Live's reply to "get_track_info" has no "clip_slots")");
  EXPECT_EQ(rig.adapter->GetDevices(rig.ctx, 1).error().text(), R"(Live's reply to "get_track_info" has no "devices")");
  EXPECT_EQ(rig.adapter->GetTracks(rig.ctx).error().text(), R"(Live's reply to "get_all_tracks_info" has no "tracks")");
  EXPECT_EQ(rig.adapter->GetClipNotes(rig.ctx, 1, 0).error().text(),
            R"(Live's reply to "get_clip_notes" has no "notes")");
  EXPECT_EQ(rig.adapter->GetDeviceParameters(rig.ctx, 1, 0).error().text(),
            R"(Live's reply to "get_device_parameters" has no "parameters")");
  // An empty reply to a search is no answer, not a search that found nothing.
  rig.script.On("search_browser", Ok(Json::object()));
  EXPECT_EQ(rig.adapter->SearchBrowser(rig.ctx, "Operator", "").error().text(),
            R"(Live's reply to "search_browser" has no "results")");
  // Loading by name starts with the same search, so it passes the search's error on behind a
  // prefix. The check after it shows that no load was sent.
  EXPECT_EQ(rig.adapter->LoadDeviceByName(rig.ctx, 1, "Operator").text(),
            R"(search failed: Live's reply to "search_browser" has no "results")");
  EXPECT_EQ(rig.Types().back(), "search_browser");
}

// ---- views ---------------------------------------------------------------------------

TEST(AbletonAdapter, EnsureViewSendsTheViewCommands) {
  // The target lists track, clip and device, in that order. A device without a track is not
  // selected, as in the device_chain case, and a clip is opened only when one is given. Hints
  // match by exact case, so "Session" switches nothing, and an unknown hint still selects its
  // track. Track numbers in the change texts start at one: track 2 is reported as track 3.
  const struct {
    const char* hint;
    ViewTarget target;
    std::vector<std::string> lines;
    const char* result;
  } cases[] = {
      {"browser",
       {3, std::nullopt, 1},
       {R"({"params":{"action":"show","view_name":"Session"},"type":"set_view"})",
        R"({"params":{"action":"show","view_name":"Browser"},"type":"set_view"})",
        R"({"params":{"track_index":3,"track_type":"track"},"type":"select_track"})",
        R"({"params":{"device_index":1,"track_index":3},"type":"select_device_in_view"})"},
       R"({"changes":["opened the Browser"],"context":"browser"})"},
      {"session",
       {},
       {R"({"params":{"action":"show","view_name":"Session"},"type":"set_view"})"},
       R"({"changes":["switched to Session View"],"context":"session"})"},
      {"mixer",
       {},
       {R"({"params":{"action":"show","view_name":"Session"},"type":"set_view"})"},
       R"({"changes":["switched to the mixer view"],"context":"mixer"})"},
      {"timeline",
       {},
       {R"({"params":{"action":"show","view_name":"Arranger"},"type":"set_view"})"},
       R"({"changes":["Switched to Arrangement View"],"context":"timeline"})"},
      {"device_chain",
       {std::nullopt, std::nullopt, 2},
       {R"({"params":{"action":"show","view_name":"Detail"},"type":"set_view"})",
        R"({"params":{"action":"show","view_name":"Detail/DeviceChain"},"type":"set_view"})"},
       R"({"changes":["opened the device chain view"],"context":"device_chain"})"},
      {"note_editor",
       {2, 5, std::nullopt},
       {R"({"params":{"action":"show","view_name":"Detail"},"type":"set_view"})",
        R"({"params":{"action":"show","view_name":"Detail/Clip"},"type":"set_view"})",
        R"({"params":{"clip_index":5,"track_index":2},"type":"set_detail_clip"})",
        R"({"params":{"track_index":2,"track_type":"track"},"type":"select_track"})"},
       R"({"changes":["opened the MIDI editor for the clip on track 3"],"context":"note_editor"})"},
      {"note_editor",
       {2, std::nullopt, std::nullopt},
       {R"({"params":{"action":"show","view_name":"Detail"},"type":"set_view"})",
        R"({"params":{"action":"show","view_name":"Detail/Clip"},"type":"set_view"})",
        R"({"params":{"track_index":2,"track_type":"track"},"type":"select_track"})"},
       R"({"changes":[],"context":"note_editor"})"},
      {"Session", {}, {}, R"({"changes":[],"context":"Session"})"},
      {"nowhere",
       {1, std::nullopt, std::nullopt},
       {R"({"params":{"track_index":1,"track_type":"track"},"type":"select_track"})"},
       R"({"changes":[],"context":"nowhere"})"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto r = rig.adapter->EnsureView(rig.ctx, c.hint, c.target);
    ASSERT_TRUE(r.ok()) << c.hint << ": " << r.error().text();
    EXPECT_EQ(WriteJson(*r), c.result);
    // Compares the whole list, so an extra command or a different order fails too.
    EXPECT_EQ(rig.peer.Lines(), c.lines) << c.hint;
  }
}

// Each switch stands on the one before it: the first that does not go in ends the walk,
// and the error names what went in and what was not attempted.
TEST(AbletonAdapter, EnsureViewStopsAtTheFirstSwitchThatDoesNotGoIn) {
  Rig rig;
  // Answers by view name: showing Session succeeds and showing Browser fails, so the walk breaks
  // at its second step. Track 0 is given below so that there is a third step left to report as not
  // attempted.
  rig.script.On("set_view", [](const Json& req) {
    return GetString(req["params"], "view_name") == "Browser" ? Fail("first") : Ok(Json::object());
  });
  auto r = rig.adapter->EnsureView(rig.ctx, "browser", {0, std::nullopt, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            R"(showing "Browser": command "set_view" failed after 1 attempts; went in before it: showing "Session"; )"
            R"(not attempted: selecting track 0)");
  EXPECT_EQ(rig.Types(), (std::vector<std::string>{"set_view", "set_view"}));
}

// ---- browser search and loading ------------------------------------------------------

std::vector<std::string> Items(const std::vector<BrowserItem>& items) {
  // Turns each hit into its JSON text, so whole result lists can be compared at once and a failure
  // prints them readably.
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(WriteJson(i.ToJson()));
  return out;
}

TEST(AbletonAdapter, SearchUsesTheLocalDatabase) {
  // The rig is not connected before these searches, and they still work, since the database is
  // opened when the adapter is constructed.
  Rig rig({.with_db = true});
  EXPECT_EQ(rig.log.Count({"level=INFO", "msg=\"ableton browser database available\"", "path="}), 1u);
  EXPECT_TRUE(rig.adapter->HasBrowserDB());
  // The case of the query does not matter: "reverb" finds Reverb. Devices and presets get a path:
  // uri, and samples get a query: uri with their file id. Operator Ghost, which has no folder
  // above it, is not among the hits for Operator, while Kick Loose.wav is found without one
  // because its uri needs no path.
  const struct {
    const char* query;
    const char* category;
    std::vector<std::string> items;
  } cases[] = {
      {"Operator",
       "",
       {R"({"file_id":20,"is_device":true,"is_loadable":true,"name":"Operator","type":"instrument","uri":"path:instruments/Operator"})",
        R"({"file_id":21,"is_device":true,"is_loadable":true,"name":"Operator.adv","type":"instrument","uri":"path:instruments/Operator.adv"})",
        R"({"category":"Sounds|Lead|Bass","file_id":22,"is_device":true,"is_loadable":true,"name":"Operator Bass.adg","type":"instrument","uri":"path:sounds/Synth Lead/Operator Bass.adg"})",
        R"({"file_id":23,"is_device":true,"is_loadable":true,"name":"Big Operator","type":"instrument","uri":"path:plugins/Vendor/Big Operator"})"}},
      {"reverb",
       "audio_effects",
       {R"({"file_id":30,"is_device":true,"is_loadable":true,"name":"Reverb","type":"audio_effect","uri":"path:audio_effects/Reverb"})"}},
      {"arp",
       "midi_effects",
       {R"({"file_id":31,"is_device":true,"is_loadable":true,"name":"Arpeggiator","type":"midi_effect","uri":"path:midi_effects/Arpeggiator"})"}},
      {"odd",
       "",
       {R"({"file_id":32,"is_device":true,"is_loadable":true,"name":"Odd Device","type":"unknown","uri":"path:instruments/Odd Device"})"}},
      {"kick",
       "Samples",
       {R"({"file_id":42,"is_device":false,"is_loadable":true,"name":"Kick 01.wav","type":"unknown","uri":"query:Samples#FileId_42"})",
        R"({"file_id":43,"is_device":false,"is_loadable":true,"name":"Kick Loose.wav","type":"unknown","uri":"query:Samples#FileId_43"})"}},
      {"nothing like this", "", {}},
      {"operator", "plugins", {}},
  };
  for (const auto& c : cases) {
    auto r = rig.adapter->SearchBrowser(rig.ctx, c.query, c.category);
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ(Items(*r), c.items) << c.query;
  }
  EXPECT_TRUE(rig.peer.Lines().empty()) << "a search with a database sends nothing to Live";
  EXPECT_EQ(rig.log.Count({"msg=\"browser search via local DB\"", "query=Operator", "results=4",
                           "top_uri=path:instruments/Operator"}),
            1u);
  // Two of the searches above found nothing, "nothing like this" and "operator" among the plugins.
  // With a database an empty result is final, and Live is not asked as well.
  EXPECT_EQ(rig.log.Count({"msg=\"browser search returned 0 results (DB available, no TCP fallback)\""}), 2u);

  // After Disconnect the database is gone for good and searches go to the Remote Script.
  ASSERT_TRUE(rig.adapter->Disconnect(rig.ctx).ok());
  EXPECT_FALSE(rig.adapter->HasBrowserDB());
  // Connecting again does not reopen the database, so the searches from here on go to the peer.
  ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  rig.script.On("search_browser", Ok({{"results",
                                       {{{"name", "Operator"},
                                         {"uri", "query:Synths#Operator"},
                                         {"category", "instruments"},
                                         {"type", "instrument"},
                                         {"is_device", true},
                                         {"is_loadable", true}},
                                        "junk",
                                        Json::object()}}}));
  auto r = rig.adapter->SearchBrowser(rig.ctx, "Operator", "");
  ASSERT_TRUE(r.ok());
  // The "junk" string is dropped, while the empty object stays as a hit with empty texts and both
  // flags false.
  EXPECT_EQ(
      Items(*r),
      (std::vector<std::string>{
          R"({"category":"instruments","is_device":true,"is_loadable":true,"name":"Operator","type":"instrument","uri":"query:Synths#Operator"})",
          R"({"is_device":false,"is_loadable":false,"name":"","uri":""})"}));
  // An empty category is left out of the request. A category that is given goes along as written,
  // as the next search shows.
  EXPECT_EQ(rig.peer.Lines().back(), R"({"params":{"query":"Operator"},"type":"search_browser"})");
  ASSERT_TRUE(rig.adapter->SearchBrowser(rig.ctx, "Kick", "samples").ok());
  EXPECT_EQ(rig.peer.Lines().back(), R"({"params":{"category":"samples","query":"Kick"},"type":"search_browser"})");
  EXPECT_EQ(rig.log.Count({"msg=\"browser search falling back to TCP (no local DB)\""}), 2u);
}

TEST(AbletonAdapter, LoadDeviceByPathUriAndSampleFallback) {
  // The prefix of the uri decides the route. A path: uri loses its prefix and is loaded by path,
  // with no second try. Other uris go to load_instrument_or_effect first, and only when that fails
  // and the uri ends in a readable file id with a known path is the path tried. If both fail, the
  // error is that of the first load.
  const struct {
    const char* uri;
    std::function<Action(const Json&)> live;  // answers every load
    std::vector<std::string> lines;
    const char* error;  // empty: success
  } cases[] = {
      {"path:drums/Kit 808.adg",
       [](const Json&) { return Ok(Json::object()); },
       {R"({"params":{"path":"drums/Kit 808.adg","track_index":2},"type":"load_browser_item_at_path"})"},
       ""},
      {"path:drums/Kit 808.adg",
       [](const Json&) { return Fail("not found"); },
       {R"({"params":{"path":"drums/Kit 808.adg","track_index":2},"type":"load_browser_item_at_path"})"},
       R"(path-based load failed for "drums/Kit 808.adg": command "load_browser_item_at_path" failed after 1 attempts)"},
      {"query:Synths#Operator",
       [](const Json&) { return Ok(Json::object()); },
       {R"({"params":{"track_index":2,"uri":"query:Synths#Operator"},"type":"load_instrument_or_effect"})"},
       ""},
      {"query:Samples#FileId_42",
       [](const Json& req) {
         // Refuses the load by uri and accepts the one by path, which is how a misrouted sample
         // behaves. The path comes from the fixture's folders: file 42 lies in Samples, inside
         // Cool Pack, and so becomes packs/Cool Pack/Samples/Kick 01.wav.
         return GetString(req, "type") == "load_instrument_or_effect" ? Fail("misrouted") : Ok(Json::object());
       },
       {R"({"params":{"track_index":2,"uri":"query:Samples#FileId_42"},"type":"load_instrument_or_effect"})",
        R"({"params":{"path":"packs/Cool Pack/Samples/Kick 01.wav","track_index":2},"type":"load_browser_item_at_path"})"},
       ""},
      {"query:Samples#FileId_43",  // a file outside every root: no path to try
       [](const Json&) { return Fail("misrouted"); },
       {R"({"params":{"track_index":2,"uri":"query:Samples#FileId_43"},"type":"load_instrument_or_effect"})"},
       R"(command "load_instrument_or_effect" failed after 1 attempts)"},
      {"query:X#FileId_1#FileId_ 42",  // the last marker counts; spaces before the number are skipped
       [](const Json& req) { return GetString(req, "type") == "load_instrument_or_effect" ? Fail("x") : Fail("y"); },
       {R"({"params":{"track_index":2,"uri":"query:X#FileId_1#FileId_ 42"},"type":"load_instrument_or_effect"})",
        R"({"params":{"path":"packs/Cool Pack/Samples/Kick 01.wav","track_index":2},"type":"load_browser_item_at_path"})"},
       R"(command "load_instrument_or_effect" failed after 1 attempts)"},
      {"query:Samples#FileId_abc",
       [](const Json&) { return Fail("x"); },
       {R"({"params":{"track_index":2,"uri":"query:Samples#FileId_abc"},"type":"load_instrument_or_effect"})"},
       R"(command "load_instrument_or_effect" failed after 1 attempts)"},
  };
  for (const auto& c : cases) {
    // The database is what turns a file id into a path, so a rig without one could not show the
    // second attempt.
    Rig local({.with_db = true});
    local.script.On("load_instrument_or_effect", c.live);
    local.script.On("load_browser_item_at_path", c.live);
    Status st = local.adapter->LoadDevice(local.ctx, 2, c.uri);
    EXPECT_EQ(st.text(), c.error) << c.uri;
    EXPECT_EQ(local.peer.Lines(), c.lines) << c.uri;
  }
  // The log tells which way each load went.
  Rig logged({.with_db = true});
  logged.script.On("load_instrument_or_effect", Fail("misrouted"));
  ASSERT_TRUE(logged.adapter->LoadDevice(logged.ctx, 2, "query:Samples#FileId_42").ok());
  EXPECT_EQ(logged.log.Count({"msg=\"PERF load device via URI\"", "load_method=uri", "track=2"}), 1u);
  EXPECT_EQ(logged.log.Count({"msg=\"PERF trying path-based load for misrouted sample\"",
                              "original_uri=query:Samples#FileId_42",
                              "browser_path=\"packs/Cool Pack/Samples/Kick 01.wav\""}),
            1u);
  EXPECT_EQ(logged.log.Count(
                {"msg=\"PERF load device succeeded via browser path\"", "load_method=browser_path", "total_ms="}),
            1u);
}

TEST(AbletonAdapter, LoadDeviceByNameStripsExtensionsAndTriesCandidates) {
  // Extensions are taken off in a fixed order, .adg before .adv, and once each: "Pad.adv.adg"
  // loses both, while "Pad.adg.adv" loses only the .adv. The match is by exact case, so "Loud.ADG"
  // keeps its ending.
  const struct {
    const char* name;
    const char* query;
  } strip[] = {
      {"Grand Piano.adg", "Grand Piano"},
      {"Pad.adv.adg", "Pad"},
      {"Pad.adg.adv", "Pad.adg"},
      {"Set.als", "Set"},
      {"Clip.alp", "Clip"},
      {"Loud.ADG", "Loud.ADG"},
      {"Operator", "Operator"},
  };
  for (const auto& c : strip) {
    Rig rig;
    // The empty list must be scripted. The default reply has no "results" key and would give the
    // search error instead of the message about finding no device.
    rig.script.On("search_browser", Ok({{"results", Json::array()}}));
    Status st = rig.adapter->LoadDeviceByName(rig.ctx, 0, c.name);
    EXPECT_EQ(st.text(), "no loadable device found for \"" + std::string(c.query) + "\"");
    EXPECT_EQ(rig.peer.Lines(),
              std::vector<std::string>{WriteJson(Json{{"params", {{"query", c.query}}}, {"type", "search_browser"}})});
  }

  Rig rig({.with_db = true});  // the search goes to Live even with a database
  // The first three hits are passed over without a request: one is not loadable, one has an empty
  // uri and one has a number for a uri. That leaves u2, u3 and u4 as candidates, tried in order.
  rig.script.On("search_browser", Ok({{"results",
                                       {{{"uri", "u1"}, {"is_loadable", false}},
                                        {{"uri", ""}, {"is_loadable", true}},
                                        {{"uri", 5}, {"is_loadable", true}},
                                        {{"uri", "u2"}, {"is_loadable", true}},
                                        {{"uri", "u3"}, {"is_loadable", true}},
                                        {{"uri", "u4"}, {"is_loadable", true}}}}}));
  // Live refuses u2 and accepts u3, so there are two loads after the search and u4 is never sent.
  // An ordinary refusal moves on to the next hit, unlike a lost reply, which the next test covers.
  rig.script.On("load_instrument_or_effect", [](const Json& req) {
    return GetString(req["params"], "uri") == "u3" ? Ok(Json::object()) : Fail("no");
  });
  ASSERT_TRUE(rig.adapter->LoadDeviceByName(rig.ctx, 1, "Thing").ok());
  EXPECT_EQ(rig.Types(),
            (std::vector<std::string>{"search_browser", "load_instrument_or_effect", "load_instrument_or_effect"}));

  rig.script.On("search_browser", Fail("busy"));
  EXPECT_EQ(rig.adapter->LoadDeviceByName(rig.ctx, 1, "Thing").text(),
            R"(search failed: command "search_browser" failed after 1 attempts)");
}

// A load whose reply never came may have loaded the device: neither the next hit of a
// search nor a sample's browser path is tried after it.
TEST(AbletonAdapter, NoFurtherLoadAfterOneWhoseReplyNeverCame) {
  // The database gives the sample of the second half a browser path. Without it the path load
  // could not happen anyway, and its absence would prove nothing.
  Rig rig({.with_db = true});
  rig.script.On("search_browser",
                Ok({{"results", {{{"uri", "u1"}, {"is_loadable", true}}, {{"uri", "u2"}, {"is_loadable", true}}}}}));
  // Hangs up without a reply, so the adapter cannot tell whether the device was loaded.
  Action hang_up;
  hang_up.close = true;
  rig.script.On("load_instrument_or_effect", hang_up);
  // Counts over the whole life of the rig, so the first half expects 1 and the second half 2: one
  // load each, with no retry and no further hit.
  auto loads = [&] {
    auto types = rig.Types();
    return std::count(types.begin(), types.end(), "load_instrument_or_effect");
  };
  Status st = rig.adapter->LoadDeviceByName(rig.ctx, 1, "Thing");
  EXPECT_TRUE(OutcomeUnknown(st.text())) << st.text();
  EXPECT_EQ(loads(), 1);

  st = rig.adapter->LoadDevice(rig.ctx, 1, "query:Samples#FileId_42");
  EXPECT_TRUE(OutcomeUnknown(st.text())) << st.text();
  EXPECT_EQ(loads(), 2);
  auto types = rig.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "load_browser_item_at_path"), 0);
}

// Reads capabilities and searches from three threads while the link goes down and up five times.
// Only the first Disconnect drops a database, so that is where a search may hold the database
// while it is being let go; later searches run over the link.
TEST(AbletonAdapter, ConcurrentUseAroundDisconnect) {
  Rig rig({.with_db = true});
  // Between a Disconnect and the next Connect searches go to Live, which finds nothing.
  rig.script.On("search_browser", Ok({{"results", Json::array()}}));
  ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        DAWCapabilities caps = rig.adapter->GetCapabilities();
        if (caps.daw_name != "Ableton Live") ++bad;
        auto r = rig.adapter->SearchBrowser(rig.ctx, "Operator", "");
        // Failures are counted here and compared once at the end. A fatal assertion in a reader
        // would only leave this lambda and not stop the test.
        if (!r.ok()) ++bad;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.adapter->Disconnect(rig.ctx).ok());
    ASSERT_TRUE(rig.adapter->Connect(rig.ctx).ok());
  }
  // The readers loop until this is set, so it has to come before the joins or they would wait
  // forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(AbletonAdapter, NewAdapterDefaultsToPort9877) {
  // The adapter is never connected, so nothing has to listen on 9877. The second address shows
  // that an IPv6 host is put in brackets, which keeps its colons apart from the one before the
  // port.
  auto adapter = NewAdapter("127.0.0.1", 0);
  EXPECT_EQ(adapter->LinkAddress(), "127.0.0.1:9877");
  EXPECT_EQ(NewAdapter("::1", 5000)->LinkAddress(), "[::1]:5000");
}

}  // namespace
}  // namespace velarion::adapters::ableton
