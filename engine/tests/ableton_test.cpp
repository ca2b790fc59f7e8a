// The built engine driving Ableton Live: a stand-in Remote Script on a loopback port
// and a stand-in Max for Live device on 127.0.0.1:9883. Every engine started with
// "-daw ableton" binds 127.0.0.1:9884 for the VST bridge, so these tests hold the fixed
// ports for their whole run.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "browserdb/test_fixture.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using Action = FakeLinePeer::Action;
using adapters::ableton::testing::FakeVstDevice;

Action Line(const std::string& line) {
  Action a;
  a.replies = {line};
  return a;
}

std::string Chunk(int pos, std::optional<int> total, const std::string& slice) {
  json c = {{"_c", pos}, {"_d", FakeVstDevice::Encode(slice)}};
  if (total) c["_t"] = *total;
  return c.dump();
}

class FixedPortsAbleton : public ::testing::Test {
 protected:
  // Starts the engine against a Remote Script stand-in on `host`.
  void Start(const std::string& host = "127.0.0.1", std::map<std::string, std::string> env = {}) {
    FakeVstDevice::Responder answer = device_responder_ ? device_responder_ : [](const FakeVstDevice::Datagram&) {
      return std::vector<std::string>{FakeVstDevice::Reply({{"ok", true}})};
    };
    device_ = std::make_unique<FakeVstDevice>(answer, 9883);
    peer_ = std::make_unique<FakeLinePeer>(
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          // The session info always carries the tempo, whatever the script says of the rest.
          if (line == R"({"type":"get_session_info"})" && script_.empty()) {
            return Line(R"({"status":"success","result":{"tempo":120}})");
          }
          if (script_.empty()) return Line(R"({"status":"success","result":{}})");
          Action a = script_.front();
          if (script_.size() > 1) script_.erase(script_.begin());
          return a;
        },
        host);
    ws_port_ = FreePort();
    env["HOME"] = home_.path();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "ableton", "-daw-host", host, "-daw-port", std::to_string(peer_->port()),
                                 "-port", std::to_string(ws_port_)},
        env);
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 15s)) << engine_->Stderr();
  }

  // Replies for the next commands, in order; the last one repeats.
  void Script(std::vector<Action> actions) {
    std::lock_guard lock(mu_);
    script_ = std::move(actions);
  }

  json SessionState() {
    WsClient client(ws_port_);
    client.SendText(R"({"type":"get_session_state"})");
    auto reply = client.ReadType("session_state", 15s);
    EXPECT_TRUE(reply);
    return reply.value_or(json());
  }

  TempDir home_;
  std::mutex mu_;
  std::vector<Action> script_;
  FakeVstDevice::Responder device_responder_;  // none: the device answers every ping
  std::unique_ptr<FakeVstDevice> device_;
  std::unique_ptr<FakeLinePeer> peer_;
  int ws_port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(FixedPortsAbleton, ConnectsAtStartAndDetectsTheVstBridge) {
  Start();
  EXPECT_EQ(peer_->connections(), 1);
  ASSERT_TRUE(device_->WaitFor(1));
  auto got = device_->Received();
  EXPECT_EQ(got[0].bytes, "/vst/ping\0\0\0,\0\0\0"s);
  EXPECT_EQ(got[0].from_port, 9884);
  // The device's answer is read after it received the ping: its log line may come later.
  EXPECT_TRUE(engine_->WaitForStderr("msg=\"VST bridge device detected\" component=ableton.adapter", 5s))
      << engine_->Stderr();
  std::string err = engine_->Stderr();
  EXPECT_NE(err.find("msg=\"Connected to DAW\" daw=\"Ableton Live\""), std::string::npos) << err;
  EXPECT_NE(
      err.find("msg=\"connected to Ableton\" component=ableton.tcp addr=127.0.0.1:" + std::to_string(peer_->port())),
      std::string::npos)
      << err;
  EXPECT_TRUE(peer_->Lines().empty()) << "connecting sends no command";
}

// Start-up serves without waiting for the bridge device: a device that answers only once the
// engine is ready is still found, so the probe was still waiting when serving began.
TEST_F(FixedPortsAbleton, ServesBeforeTheBridgeDeviceAnswers) {
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  device_responder_ = [release](const FakeVstDevice::Datagram&) {
    release.wait_for(10s);
    return std::vector<std::string>{FakeVstDevice::Reply({{"ok", true}})};
  };
  Start();
  // Ready while the device still holds its answer: released at once, so the probe's own
  // time-out is not spent on the checks below.
  EXPECT_EQ(engine_->Stderr().find("VST bridge device"), std::string::npos) << "the probe ended before serving";
  released->set_value();
  WsClient client(ws_port_);
  client.SendText(R"({"type":"ping"})");
  EXPECT_EQ(client.Read().value_or(""), R"({"type":"pong"})");
  EXPECT_TRUE(engine_->WaitForStderr("msg=\"VST bridge device detected\" component=ableton.adapter", 5s))
      << engine_->Stderr();
}

TEST_F(FixedPortsAbleton, SessionStateMapsTheReply) {
  Start();
  const struct {
    std::string reply;
    json expected;
  } cases[] = {
      {R"({"status":"success","result":{"tempo":128,"time_signature_numerator":3,"is_playing":true,)"
       R"("live_version":"12.1.5","track_count":6,"loop_on":true}})",
       {{"connected", true},
        {"type", "session_state"},
        {"daw_name", "Ableton Live"},
        {"daw_version", "12.1.5"},
        {"tempo", 128},
        {"time_signature_num", 3},
        {"is_playing", true},
        {"loop_enabled", true},
        {"track_count", 6}}},
      // What the Remote Script did not say (or said as something else) is left out, not
      // given as 120 BPM, 4/4, a 4-beat loop or 0.
      {R"({"result":{"tempo":"fast"}})",
       {{"connected", true}, {"type", "session_state"}, {"daw_name", "Ableton Live"}, {"daw_version", ""}}},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    Script({Line(c.reply)});
    EXPECT_EQ(SessionState(), c.expected) << c.reply;
    ASSERT_EQ(peer_->Lines().size(), ++lines);
    EXPECT_EQ(peer_->Lines().back(), R"({"type":"get_session_info"})");
  }
}

TEST_F(FixedPortsAbleton, ChunkedRepliesAreReassembled) {
  Start();
  const std::string text = R"({"tempo":99.5,"live_version":"11.3","scene_count":12})";
  // Out of order: the last slice first.
  Action chunks;
  chunks.replies = {Chunk(2, 3, text.substr(30)), Chunk(0, std::nullopt, text.substr(0, 15)),
                    Chunk(1, std::nullopt, text.substr(15, 15))};
  Script({chunks});
  json state = SessionState();
  EXPECT_EQ(state["connected"], true) << state;
  EXPECT_EQ(state["tempo"], 99.5);
  EXPECT_EQ(state["daw_version"], "11.3");
  EXPECT_EQ(state["scene_count"], 12);

  // A malformed slice fails the read; both copies of the read command fail alike.
  Action bad;
  bad.replies = {Chunk(0, 2, text.substr(0, 20)), R"({"_c":1,"_d":"abcde"})"};
  Script({bad});
  EXPECT_EQ(SessionState(), (json{{"connected", false}, {"type", "session_state"}}));
  EXPECT_TRUE(engine_->WaitForStderr("err=\"decode chunk 1: ", 5s)) << engine_->Stderr();
}

TEST_F(FixedPortsAbleton, ReadIsRetriedOnANewStreamButAnErrorReplyIsNot) {
  Start();
  Action drop;
  drop.close = true;
  Script({drop, Line(R"({"result":{"tempo":140}})")});
  json state = SessionState();
  EXPECT_EQ(state["connected"], true) << state;
  EXPECT_EQ(state["tempo"], 140);
  EXPECT_EQ(peer_->Lines().size(), 2u);
  EXPECT_EQ(peer_->connections(), 2);
  EXPECT_TRUE(
      engine_->WaitForStderr("msg=\"reconnected, retrying command\" component=ableton.tcp cmd=get_session_info", 5s))
      << engine_->Stderr();

  Script({Line(R"({"status":"error","message":"Live is busy"})")});
  EXPECT_EQ(SessionState(), (json{{"connected", false}, {"type", "session_state"}}));
  EXPECT_EQ(peer_->Lines().size(), 3u) << "an answered error is not sent again";
  // The error is logged after the reply is read, perhaps after the answer went out.
  EXPECT_TRUE(engine_->WaitForStderr("err=\"ableton error: Live is busy\"", 5s)) << engine_->Stderr();
}

TEST_F(FixedPortsAbleton, OpensLivesBrowserDatabase) {
  TempDir data;
  std::string path = browserdb::testing::WriteLiveDatabase(
      data.path(), "Live-files-1.db",
      "INSERT INTO files VALUES (1,'Builtin',0,0,'',0,0),(2,'Operator',1,1,'op',256,0);");
  Start("127.0.0.1", {{"LOCALAPPDATA", data.path()}});
  EXPECT_TRUE(engine_->WaitForStderr(
      "msg=\"ableton browser database available\" component=ableton.adapter path=\"" + path + "\"", 5s))
      << engine_->Stderr();
}

// Live under Wine keeps its database inside the prefix; an engine started with nothing but
// WINEPREFIX (as the desktop application passes it) opens it there.
TEST_F(FixedPortsAbleton, OpensLivesBrowserDatabaseInTheWinePrefix) {
  TempDir prefix, xdg;
  std::string path = browserdb::testing::WriteLiveDatabase(
      prefix.path() + "/drive_c/users/ann/AppData/Local", "Live-files-2.db",
      "INSERT INTO files VALUES (1,'Builtin',0,0,'',0,0),(2,'Operator',1,1,'op',256,0);");
  Start("127.0.0.1",
        {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", xdg.path()}, {"WINEPREFIX", prefix.path()}, {"USER", "ann"}});
  EXPECT_TRUE(engine_->WaitForStderr(
      "msg=\"ableton browser database available\" component=ableton.adapter path=\"" + path + "\"", 5s))
      << engine_->Stderr();
}

TEST_F(FixedPortsAbleton, ReachesARemoteScriptOnIPv6Loopback) {
  Start("::1");
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_NE(engine_->Stderr().find("addr=[::1]:" + std::to_string(peer_->port())), std::string::npos)
      << engine_->Stderr();
  Script({Line(R"({"result":{"tempo":101}})")});
  json state = SessionState();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["tempo"], 101);
}

}  // namespace
}  // namespace velarion::testing
