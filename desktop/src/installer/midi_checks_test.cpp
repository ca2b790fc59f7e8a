#include "installer/midi_checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "installer/sysex.h"
#include "installer/testing_midi_peer.h"
#include "system/midi_loopback_host.h"
#include "system/testing/temp_dir.h"

namespace velarion::desktop::installer {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ScriptPeer;

// Ends a detached process the test started, by the id it wrote down.
void KillRecorded(const std::string& pid_file) {
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

const std::string kPingLine = "F07D7B2274797065223A2270696E67227DF7";

// Ports with fixed names and nothing behind them.
class FixedPorts : public system::MidiPorts {
 public:
  FixedPorts(std::vector<std::string> outputs, std::vector<std::string> inputs, bool service = true)
      : outputs_(std::move(outputs)), inputs_(std::move(inputs)), service_(service) {}
  bool ServiceAvailable() override { return service_; }
  Result<std::vector<std::string>> OutputNames() override { return outputs_; }
  Result<std::vector<std::string>> InputNames() override { return inputs_; }
  Result<std::unique_ptr<system::MidiOutput>> OpenOutput(const std::string& name) override {
    opened_output = name;
    return Fail("device busy");
  }
  Result<std::unique_ptr<system::MidiInput>> OpenInput(const std::string&, system::MidiHandler) override {
    return Fail("device busy");
  }
  std::string opened_output;

 private:
  std::vector<std::string> outputs_, inputs_;
  bool service_;
};

TEST(SysEx, PingFrameIsTheEighteenBytes) {
  system::MidiBytes want = {0xF0, 0x7D, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22,
                            0x3A, 0x22, 0x70, 0x69, 0x6E, 0x67, 0x22, 0x7D, 0xF7};
  EXPECT_EQ(PingFrame(), want);
  // Bytes of 0x80 and above are left out, not escaped.
  auto frame = EncodeSysEx(nlohmann::json{{"t", "\xc3\xa9"}});
  EXPECT_EQ(std::string(frame.begin() + 2, frame.end() - 1), "{\"t\":\"\"}");
  EXPECT_EQ(*DecodeSysEx(system::MidiBytes{'{', '}'}), nlohmann::json::object());
}

TEST(IsScriptAnswer, OnlyAJsonFrameThatIsNotOurPing) {
  auto bytes = [](std::string s) { return system::MidiBytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    system::MidiBytes message;
    bool want;
  } cases[] = {
      {"pong", EncodeSysEx({{"type", "pong"}}), true},
      {"any JSON", EncodeSysEx(nlohmann::json::array({1, 2})), true},
      {"echoed ping", PingFrame(), false},
      {"too short", {0xF0, 0xF7}, false},
      {"note-on", {0x90, 0x3C, 0x40}, false},
      {"not JSON", {0xF0, 0x7D, 'h', 'i', 0xF7}, false},
      {"other manufacturer", {0xF0, 0x41, '{', '}', 0xF7}, false},
      {"no end byte", {0xF0, 0x7D, '{', '}'}, false},
      {"empty payload", {0xF0, 0x7D, 0xF7}, false},
      {"raw JSON", bytes("{\"type\":\"pong\"}"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsScriptAnswer(c.message), c.want) << c.name;
}

TEST(FindLoopbackPort, LastContainingMatchWins) {
  EXPECT_EQ(FindLoopbackPort(std::vector<std::string>{"Velarion:Velarion (A) 128:0", "X", "Velarion (A) 2"}),
            "Velarion (A) 2");
  EXPECT_EQ(FindLoopbackPort(std::vector<std::string>{"velarion (a)", "Velarion (B)"}), "");
  EXPECT_EQ(FindLoopbackPort(Result<std::vector<std::string>>(Fail("no sequencer"))), "");
}

TEST(VerifyFlMidiPorts, BothDirectionsNeeded) {
  FixedPorts out_only({"Velarion (A)"}, {});
  EXPECT_FALSE(VerifyFlMidiPorts(out_only));
  FixedPorts both({"Velarion (A)"}, {"Velarion (A) 1"});
  EXPECT_TRUE(VerifyFlMidiPorts(both));
  EXPECT_EQ(VerifyFlConnection(out_only).error(), "Velarion (A) input port not found");
  EXPECT_EQ(VerifyFlConnection(both).error(), "Failed to open output port: device busy");
  FixedPorts none({}, {});
  EXPECT_EQ(VerifyFlConnection(none).error(), "Velarion (A) output port not found");
}

TEST(VerifyFlConnection, TheScriptsAnswerCounts) {
  ScriptPeer peer;
  auto ports = system::NewLoopbackMidiPorts(*system::ParseLoopbackCables(peer.Setting()));
  EXPECT_TRUE(VerifyFlMidiPorts(*ports));
  auto started = Clock::now();
  auto result = std::async(std::launch::async, [&] { return VerifyFlConnection(*ports); });
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.ReadLine(), kPingLine);
  peer.Write("F07D7B2274797065223A22706F6E67227DF7\n");  // {"type":"pong"}
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(peer.Closed());  // both ports closed again
}

class VerifyFlConnectionTimesOut : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(VerifyFlConnectionTimesOut, NoAnswerIsFalseAfterThreeSeconds) {
  ScriptPeer peer;
  auto ports = system::NewLoopbackMidiPorts(*system::ParseLoopbackCables(peer.Setting()));
  auto started = Clock::now();
  auto result = std::async(std::launch::async, [&] { return VerifyFlConnection(*ports); });
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.ReadLine(), kPingLine);
  peer.Write(GetParam().second + "\n");
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(peer.Closed());
}

INSTANTIATE_TEST_SUITE_P(Replies, VerifyFlConnectionTimesOut,
                         ::testing::Values(std::make_pair(std::string("TwoByteSysEx"), std::string("F0F7")),
                                           std::make_pair(std::string("NoteOn"), std::string("903C40")),
                                           std::make_pair(std::string("NotJson"), std::string("F07D6869F7")),
                                           std::make_pair(std::string("EchoedPing"),
                                                          std::string("F07D7B2274797065223A2270696E67227DF7")),
                                           std::make_pair(std::string("Nothing"), std::string(""))),
                         [](const auto& param_info) { return param_info.param.first; });

TEST(CreateMidiLoopback, ExistingPortMeansNothingToDo) {
  ScriptPeer peer;
  auto ports = system::NewLoopbackMidiPorts(*system::ParseLoopbackCables(peer.Setting()));
  auto r = CreateMidiLoopback(*ports, "/nonexistent/velarion_app");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

TEST(CreateMidiLoopback, StartFailures) {
  desktop::testing::TempDir tmp;
  desktop::testing::WriteFile(tmp / "fails", "#!/bin/sh\necho \"no sequencer here\" >&2\nexit 1\n", 0755);
  desktop::testing::WriteFile(
      tmp / "ready", "#!/bin/sh\necho $$ > " + tmp / "ready.pid" + "\nexec 2>/dev/null\nexec sleep 30\n", 0755);
  FixedPorts empty({}, {});
  FixedPorts no_service({}, {}, false);
  EXPECT_EQ(CreateMidiLoopback(no_service, tmp / "ready").error(), system::kNoSequencerText);
  EXPECT_EQ(CreateMidiLoopback(empty, tmp / "missing").error(),
            "Failed to create loopback: No such file or directory (os error 2)");
  EXPECT_EQ(CreateMidiLoopback(empty, tmp / "fails").error(), "Failed to create MIDI loopback: no sequencer here");
  // Started and ready, though this backend cannot see its ports: the caller verifies next.
  auto r = CreateMidiLoopback(empty, tmp / "ready",
                              MidiCheckTimes{{}, std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  KillRecorded(tmp / "ready.pid");
}

TEST(CreateMidiLoopback, TheRealHostWithoutASequencerExplains) {
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  FixedPorts empty({}, {});
  EXPECT_EQ(CreateMidiLoopback(empty, VELARION_MIDI_LOOPBACK_HOST).error(),
            std::string("Failed to create MIDI loopback: ") + system::kNoSequencerText);
}

TEST(CreateMidiLoopback, TheRealHostCreatesBothPorts) {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer on this machine";
  desktop::testing::TempDir tmp;
  desktop::testing::WriteFile(
      tmp / "host", "#!/bin/sh\necho $$ > " + tmp / "host.pid" + "\nexec " + VELARION_MIDI_LOOPBACK_HOST + "\n", 0755);
  auto ports = system::NewRtMidiPorts();
  auto r = CreateMidiLoopback(*ports, tmp / "host");
  ASSERT_TRUE(r.ok()) << r.error();
  std::ifstream clients("/proc/asound/seq/clients");
  std::stringstream text;
  text << clients.rdbuf();
  EXPECT_NE(text.str().find("\"Velarion\""), std::string::npos);
  EXPECT_NE(text.str().find("Velarion (A)"), std::string::npos);
  EXPECT_NE(text.str().find("Velarion (B)"), std::string::npos);
  EXPECT_TRUE(VerifyFlMidiPorts(*ports));
  KillRecorded(tmp / "host.pid");
}

}  // namespace
}  // namespace velarion::desktop::installer
