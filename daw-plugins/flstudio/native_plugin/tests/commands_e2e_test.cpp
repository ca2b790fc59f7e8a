// Commands through the built module: notes, clips, status and the SysEx relay to a
// simulated controller script, checked over TCP and in the test host's call log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "bridge_client.h"
#include "bridge_paths.h"
#include "controller_script.h"
#include "test_host.h"
#include "velarion_plugin.h"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using test_host::ControllerScript;
using testing::BridgeClient;

// Copies the value out because a field in a payload need not be aligned for T. There is no bounds
// check: assert the block's size first.
template <typename T>
T read_at(const Bytes& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(v));
  return v;
}

// The clock of a plug-in built into this program: it stands still until a test moves it.
std::atomic<std::int64_t> test_clock_ns{0};

// The plug-in takes this as a plain function, so the time lives in the atomic above, which the
// test can set while other threads read it. The value carries over between tests; measure from a
// loaded start value, not from zero.
std::chrono::steady_clock::time_point test_clock_now() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(test_clock_ns.load())));
}

// The plug-in as the module's export makes it, but on the test's clock.
TFruityPlug* VELARION_HOST_CALL create_on_test_clock(TFruityPlugHost* host, TPluginTag tag) {
  // The host that called the factory takes over the raw pointer and ends the plug-in through its
  // slots.
  return new VelarionPlugin(tag, host, nullptr, kBridgePort, &test_clock_now);
}

// Gives each test a freshly created plug-in from the built library. The tests share one fixed
// port, so they cannot run side by side; SetUp waits for the port before creating the next
// plug-in.
class CommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::wait_until_port_free(testing::kBridgePort, 20s));
    ASSERT_TRUE(host.create());
  }
  // The script was built around the host, so it goes first. A test may already have destroyed the
  // host itself, as the time-out test does; this is then a second destroy.
  void TearDown() override {
    script.reset();
    host.destroy();
  }

  // The script is in place before the host's threads start, so that no relayed request can go out
  // with nobody to answer it.
  void start(ControllerScript::Mode mode, std::chrono::milliseconds delay = 0ms) {
    script = std::make_unique<ControllerScript>(host, mode, delay);
    host.start_driving(2ms);
    ASSERT_TRUE(client.connect());
  }

  // Takes the next line as the answer, whatever its id, so no other reply may be outstanding.
  // Without a line it returns a null value, which makes the caller's comparison fail.
  json request(const json& r, std::chrono::milliseconds timeout = 3s) {
    EXPECT_TRUE(client.send_line(r.dump()));
    const auto line = client.read_line(timeout);
    return line ? json::parse(*line) : json();
  }

  // The id follows from the type, "ping" giving "c-ping", so expected replies can be written out
  // in full.
  json run(const std::string& type, const json& params = json::object()) {
    return request(json{{"type", type}, {"id", "c-" + type}, {"params", params}});
  }

  // Declared before `script` so that it outlives it. The constructor throws when the library
  // cannot be loaded, which fails the test before SetUp.
  test_host::TestHost host{VELARION_BRIDGE_LIBRARY_PATH};
  std::unique_ptr<ControllerScript> script;
  BridgeClient client;
};

TEST_F(CommandsE2E, WriteNotesHandsOneBlockToTheHost) {
  start(ControllerScript::Mode::echo);
  const json reply = run("write_notes", json::parse(R"({"notes":[{"start":1.0},{"start":2},{"start":3}]})"));
  EXPECT_EQ(reply, json::parse(R"({"id":"c-write_notes","status":"ok","result":{"notes_written":3}})"));
  const auto calls = host.host().calls_with_id(17);
  ASSERT_EQ(calls.size(), 1u);
  const Bytes& block = calls[0].payload;
  // A 20-byte header and three 32-byte records: 20 + 3 * 32 = 116. The second record therefore
  // starts at 20 + 32 = 52.
  ASSERT_EQ(block.size(), 116u);
  EXPECT_EQ(read_at<std::int32_t>(block, 0), 1);     // target
  EXPECT_EQ(read_at<std::int32_t>(block, 4), 0);     // flags
  EXPECT_EQ(read_at<std::int32_t>(block, 8), -1);    // pattern
  EXPECT_EQ(read_at<std::int32_t>(block, 12), -1);   // channel
  EXPECT_EQ(read_at<std::int32_t>(block, 16), 3);    // count
  // Positions count 96 to one unit of `start`: 1.0 becomes 96 and 2 becomes 192. The notes give
  // nothing but `start`, so the record's other fields show the defaults.
  EXPECT_EQ(read_at<std::int32_t>(block, 20), 96);   // position
  EXPECT_EQ(read_at<std::int32_t>(block, 24), 24);   // length
  EXPECT_EQ(read_at<std::int32_t>(block, 28), 0);    // pan
  EXPECT_EQ(read_at<std::int32_t>(block, 32), 100);  // velocity
  EXPECT_EQ(read_at<std::uint16_t>(block, 36), 60);  // pitch
  EXPECT_EQ(read_at<std::uint16_t>(block, 38), 0);   // note channel
  EXPECT_EQ(read_at<std::int32_t>(block, 52), 192);  // second record's position
}

TEST_F(CommandsE2E, ClampsDefaultsAndAddNotes) {
  start(ControllerScript::Mode::echo);
  // The first note exceeds each range and is clamped: pitch 140 to 131, velocity 200 to 128,
  // channel 20 to 15. The second shows that a fractional pitch is cut, not rounded: 60.9 becomes
  // 60.
  const json params =
      json::parse(R"({"clear_first":true,"notes":[{"pitch":140,"velocity":200,"channel":20},{"pitch":60.9}]})");
  EXPECT_EQ(run("write_notes", params)["result"]["notes_written"], 2);
  EXPECT_EQ(run("add_notes", params)["result"]["notes_written"], 2);
  const auto calls = host.host().calls_with_id(17);
  ASSERT_EQ(calls.size(), 2u);
  // Both commands must build the same block, so checking the first one's fields covers both.
  EXPECT_EQ(calls[0].payload, calls[1].payload);
  const Bytes& block = calls[0].payload;
  // `clear_first` sets the flags word to 1. The offsets below are a record's start, 20 or 52, plus
  // the field's place within it: 12 velocity, 16 pitch, 18 channel.
  EXPECT_EQ(read_at<std::int32_t>(block, 4), 1);
  EXPECT_EQ(read_at<std::uint16_t>(block, 20 + 16), 131);
  EXPECT_EQ(read_at<std::int32_t>(block, 20 + 12), 128);
  EXPECT_EQ(read_at<std::uint16_t>(block, 20 + 18), 15);
  EXPECT_EQ(read_at<std::uint16_t>(block, 52 + 16), 60);
}

TEST_F(CommandsE2E, NoteWriterRefusalsAndLimit) {
  start(ControllerScript::Mode::echo);
  struct Row {
    json params;
    const char* error;
  };
  // An empty object counts as a valid note made of defaults, so these 10001 entries can fail on
  // their number alone.
  json too_many{{"notes", json::array()}};
  for (int i = 0; i < 10001; ++i) too_many["notes"].push_back(json::object());
  const Row rows[] = {
      {json{{"notes", json::array()}}, "Empty notes array"},
      {json{{"notes", "C4 D4"}}, "Missing or invalid 'notes' array"},
      {json{{"notes", {1, 2}}}, "No valid notes in array"},
      {too_many, "Too many notes (max 10000)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("write_notes", row.params)["result"], (json{{"error", row.error}, {"notes_written", 0}}));
  }
  // A refused request must not reach the host at all, not even with an empty block.
  EXPECT_TRUE(host.host().calls_with_id(17).empty());
  // One note fewer is exactly the limit, which is still accepted: 20 + 10000 * 32 = 320020 bytes,
  // handed over in a single call.
  too_many["notes"].erase(too_many["notes"].begin());
  EXPECT_EQ(run("write_notes", too_many)["result"]["notes_written"], 10000);
  ASSERT_EQ(host.host().calls_with_id(17).size(), 1u);
  EXPECT_EQ(host.host().calls_with_id(17)[0].payload.size(), 320020u);
}

TEST_F(CommandsE2E, BridgeStatus) {
  start(ControllerScript::Mode::echo);
  json status = run("get_bridge_status");
  EXPECT_GE(status["result"]["tick_count"].get<int>(), 1);
  // The count depends on how long the host's threads have run, so it gets a lower bound above and
  // is taken out before the exact comparison.
  status["result"].erase("tick_count");
  // Compares text rather than JSON values, because 120 and 120.0 are equal as JSON numbers but not
  // as printed. The library sorts object keys, which keeps the text stable.
  EXPECT_EQ(status.dump(), R"({"id":"c-get_bridge_status","result":{"plugin_type":"effect","tcp_connected":true,)"
                           R"("tcp_port":9885,"transport":{"playing":false,"sample_rate":44100,"tempo":120.0,)"
                           R"("time_sig":"4/4"},"version":{"major":0,"minor":2,"patch":0}},"status":"ok"})");
}

TEST_F(CommandsE2E, LoadAudioClipAndPreviewKey) {
  start(ControllerScript::Mode::echo);
  // The process id keeps test programs running at the same time from sharing, and removing, one
  // file.
  const auto clip =
      std::filesystem::temp_directory_path() / ("velarion_e2e_clip_" + std::to_string(::getpid()) + ".wav");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // command names it.
  std::ofstream(clip) << "RIFF";
  const std::string path = clip.string();
  EXPECT_EQ(run("load_audio_clip")["result"], (json{{"error", "Missing 'path' parameter"}}));
  // The host's answer to call 42 decides the outcome: -2 is reported as a failure with its code, 0
  // further down as loaded.
  host.host().set_result(42, -2);
  EXPECT_EQ(run("load_audio_clip", {{"path", path}})["result"],
            (json{{"error", "FHD_LoadAudioClip failed"}, {"code", -2}, {"path", path}}));
  host.host().set_result(42, 0);
  EXPECT_EQ(run("load_audio_clip", {{"path", path}}),
            (json{{"id", "c-load_audio_clip"}, {"status", "ok"}, {"result", {{"path", path}, {"loaded", true}}}}));
  std::filesystem::remove(clip);

  // This 65 is a dispatcher id; the `vk` of 65 in the request is a separate number, the key code.
  host.host().set_result(65, 1);
  EXPECT_EQ(run("preview_key", {{"vk", 65}, {"shift", true}})["result"],
            (json{{"vk", 65}, {"flags", 3}, {"handled", true}, {"result", 1}}));
  // The key sits above the low 16 bits and the flags within them: 65 * 65536 + 3 = 4259843.
  EXPECT_EQ(host.host().calls_with_id(65).back().index, 4259843);
}

TEST_F(CommandsE2E, PingRelayedToEchoScript) {
  start(ControllerScript::Mode::echo);
  EXPECT_EQ(run("ping"), json::parse(R"({"id":"c-ping","status":"ok","result":{"pong":true}})"));
  const auto sent = host.host().calls_with_id(41);
  ASSERT_EQ(sent.size(), 1u);
  // The first four bytes are a little-endian length, 9, counting the message that follows from its
  // SysEx start byte F0 to its end byte F7.
  EXPECT_EQ(sent[0].payload, (Bytes{9, 0, 0, 0, 0xF0, 0x00, 0x7E, 0x51, 0x58, 0x00, 0x01, 0xFF, 0xF7}));
  // The name is UTF-8 with two-byte characters, which must come back unchanged from the trip to
  // the script and back.
  EXPECT_EQ(run("set_tempo", {{"tempo", 128.5}, {"name", "\xC3\xA9t\xC3\xA9"}})["result"],
            json::parse(R"({"code":2,"params":{"name":"été","tempo":128.5}})"));
}

// Many relayed requests at once: the answers arrive on the script's thread while the
// host's threads tick and flush, and each request gets its own answer once.
TEST_F(CommandsE2E, BurstOfRelayedRequests) {
  start(ControllerScript::Mode::echo);
  std::string burst;
  // Alternates requests that the script must answer with ones the bridge answers itself, so
  // replies may come back in another order than they were sent. That is why the loop below
  // collects ids instead of expecting a sequence.
  for (int i = 0; i < 60; ++i) {
    burst += json{{"type", "ping"}, {"id", "p" + std::to_string(i)}}.dump() + "\n";
    burst += json{{"type", "get_transport_cache"}, {"id", "t" + std::to_string(i)}}.dump() + "\n";
  }
  ASSERT_TRUE(client.send_raw(burst));
  std::set<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    const auto line = client.read_line();
    ASSERT_TRUE(line.has_value()) << "after " << i << " replies";
    const json r = json::parse(*line);
    EXPECT_EQ(r["status"], "ok") << *line;
    // insert reports false for an id seen before, so a request answered twice fails here.
    EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second) << *line;
  }
  // All 120 replies are in; a further line would be a surplus answer.
  EXPECT_FALSE(client.read_line(200ms).has_value());
}

TEST_F(CommandsE2E, RelayErrors) {
  // This script's answers cannot be parsed, as get_channels shows at the end. The two errors
  // before it are different ones, so they come from the bridge refusing the request.
  start(ControllerScript::Mode::garbage);
  EXPECT_EQ(run("render_project")["result"], (json{{"error", "Unknown command type: render_project"}}));
  // The size is that of the serialized params: 5000 letters plus the 11 characters of {"name":""}
  // make 5011.
  EXPECT_EQ(run("set_channel_name", {{"name", std::string(5000, 'n')}})["result"],
            (json{{"error", "Payload too large for SysEx transport"}, {"max_size", 4096}, {"actual_size", 5011}}));
  EXPECT_EQ(
      run("get_channels"),
      json::parse(
          R"({"id":"c-get_channels","status":"error","result":{"error":"Failed to parse SysEx response payload"}})"));
#if !VELARION_BRIDGE_DIAGNOSTICS
  EXPECT_EQ(run("probe_single", {{"fhd_id", 29}})["result"], (json{{"error", "Unknown command type: probe_single"}}));
#endif
}

// The five seconds a relayed request is given pass on the test's clock. The module's export
// cannot be handed a clock, so the plug-in's code is built into this program for this test,
// and the test host drives it through the same slots.
TEST_F(CommandsE2E, SilentScriptTimesOutAndLateAnswerAddsNoLine) {
  // The fixture's plug-in has to give up the port first, since the one created below listens on
  // the same port.
  host.destroy();
  ASSERT_TRUE(testing::wait_until_port_free(testing::kBridgePort, 20s));
  test_host::TestHost clocked(&create_on_test_clock);
  ASSERT_TRUE(clocked.create());
  ControllerScript held(clocked, ControllerScript::Mode::held);
  clocked.start_driving(2ms);
  ASSERT_TRUE(client.connect());
  // The clock stands still from here until sweep_at moves it, so this is also the time at which
  // the plug-in sees the request.
  const std::int64_t sent_at = test_clock_ns.load();
  ASSERT_TRUE(client.send_line(R"({"type":"ping","id":"late"})"));
  // The request must have reached the host before the clock moves; otherwise its five seconds
  // would be counted from the later time.
  ASSERT_TRUE(clocked.host().wait_for_calls(41, 1, 3000));
  // The clock moved on while the host's threads stand still, then a run of ticks that holds
  // one sweep of the waiting requests.
  const auto sweep_at = [&](std::chrono::milliseconds since_sent) {
    clocked.stop_driving();
    // Set from `sent_at` rather than added to the current value, so each call names the request's
    // full age.
    test_clock_ns = sent_at + std::chrono::nanoseconds(since_sent).count();
    clocked.tick(static_cast<int>(kTimeoutSweepEveryTicks));
    clocked.start_driving(2ms);
  };
  sweep_at(4999ms);
  // Not answered yet: a request sent now gets the next line.
  EXPECT_EQ(request(json{{"type", "get_transport_cache"}, {"id", "before"}})["id"], "before");
  // One millisecond past the limit of 5000, where the sweep before stayed one short of it. The two
  // together pin the limit from both sides.
  sweep_at(5001ms);
  const auto line = client.read_line(3s);
  ASSERT_TRUE(line.has_value());
  // The reply carries the client's own id, "late"; `request_id` is a number the bridge gave the
  // relayed request.
  EXPECT_EQ(
      json::parse(*line),
      json::parse(
          R"({"id":"late","status":"error","result":{"error":"SysEx request timed out","request_id":1,"timeout_ms":5000}})"));
  // Waiting until the answer has been fed in matters: without it, the silence checked below could
  // just mean that the answer was still on its way.
  held.release();
  ASSERT_TRUE(held.wait_answers_fed(1, 3s));
  EXPECT_EQ(run("get_transport_cache")["id"], "c-get_transport_cache");
  EXPECT_FALSE(client.read_line(100ms).has_value());
}

#if VELARION_BRIDGE_DIAGNOSTICS
TEST_F(CommandsE2E, ProbeSingleInDiagnosticsBuild) {
  start(ControllerScript::Mode::echo);
  // 1234 is 0x4D2, which the reply pads to 16 hex digits. `index` and `value` are left out of the
  // request and come back as 0.
  host.host().set_result(36, 1234);
  EXPECT_EQ(run("probe_single", {{"fhd_id", 36}})["result"], (json{{"fhd_id", 36},
                                                                   {"index", 0},
                                                                   {"value", 0},
                                                                   {"result", 1234},
                                                                   {"result_hex", "0x00000000000004D2"},
                                                                   {"crashed", false}}));
}
#endif

// The script answers after the asking client has gone and another has connected:
// that answer must not reach the new client, whose link would take it as its own.
TEST_F(CommandsE2E, LateAnswerForClosedConnectionNeverReachesTheNextClient) {
  start(ControllerScript::Mode::held);
  ASSERT_TRUE(client.send_line(R"({"type":"ping","id":"gone"})"));
  // Closing before the request was relayed could lose it, and then there would be no late answer
  // to test.
  ASSERT_TRUE(host.host().wait_for_calls(41, 1, 3000));
  client.close();
  BridgeClient next;
  ASSERT_TRUE(next.connect());
  // The script answers once the bridge serves the next client.
  ASSERT_TRUE(next.send_line(R"({"type":"get_transport_cache","id":"first"})"));
  // This reply proves that the bridge has moved on to the new client, so the answer released below
  // arrives when its asker is already replaced.
  const auto first = next.read_line();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::parse(*first)["id"], "first");
  script->release();
  ASSERT_TRUE(script->wait_answers_fed(1, 3s));
  ASSERT_TRUE(next.send_line(R"({"type":"get_transport_cache","id":"mine"})"));
  const auto line = next.read_line();
  ASSERT_TRUE(line.has_value());
  // A misdirected answer would have been fed in before this request was sent, and would show up
  // here with the id "gone" or as an extra line below.
  EXPECT_EQ(json::parse(*line)["id"], "mine");
  EXPECT_FALSE(next.read_line(200ms).has_value());
}

}  // namespace
}  // namespace velarion
