/*
 * Checks the ping frame, the choice of ports and the start of the loopback. Port names and open
 * failures come from NamedPorts, while a FakeLinePeer plays the controller script, taking and
 * sending MIDI messages as lines of hex digits. Start failures are provoked with small shell
 * scripts in place of the application. Two tests use the real host program and exclude each other,
 * depending on whether the machine has an ALSA sequencer. Processes left running by a test write
 * down their id so that it can end them.
 */
#include "installer/midi_checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "installer/sysex.h"
#include "midi/loopback_midi.h"
#include "midi/testing/named_ports.h"
#include "support/fake_line_peer.h"
#include "system/midi_loopback_host.h"
#include "system/testing/temp_dir.h"

namespace velarion::desktop::installer {
namespace {

using Clock = std::chrono::steady_clock;
using midi::testing::NamedPorts;
using velarion::testing::FakeLinePeer;

// Ends a detached process the test started, by the id it wrote down.
void KillRecorded(const std::string& pid_file) {
  // Stays 0 when the file is missing or empty, and kill is then skipped: an id of 0 would signal
  // the test's own process group.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

// The 18 bytes of PingFrame as 36 hex digits, the form in which the peer receives them.
const std::string kPingLine = "F07D7B2274797065223A2270696E67227DF7";

// The controller script at the far end of the loopback cable: it answers every line it
// receives with the line `reply`.
FakeLinePeer::Responder Answers(std::string reply) {
  return [reply](const std::string&) {
    FakeLinePeer::Action a;
    a.replies = {reply};
    return a;
  };
}

std::shared_ptr<midi::MidiSystem> PortsTo(const FakeLinePeer& script) {
  return midi::NewLoopbackMidiSystem({{"Velarion (A)", "127.0.0.1", script.port()}});
}

// Ports with fixed names whose opens fail.
std::shared_ptr<NamedPorts> Busy(std::vector<std::string> outputs, std::vector<std::string> inputs,
                                 bool service = true) {
  // The names are listed normally and just opening fails, so tests can tell a missing port from
  // one that is in use.
  auto ports = std::make_shared<NamedPorts>(std::move(outputs), std::move(inputs), service);
  ports->open_error = "device busy";
  return ports;
}

TEST(SysEx, PingFrameIsTheEighteenBytes) {
  midi::Bytes want = {0xF0, 0x7D, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22,
                      0x3A, 0x22, 0x70, 0x69, 0x6E, 0x67, 0x22, 0x7D, 0xF7};
  EXPECT_EQ(PingFrame(), want);
  // Bytes of 0x80 and above are left out, not escaped.
  auto frame = EncodeSysEx(nlohmann::json{{"t", "\xc3\xa9"}});
  // Cuts off F0 7D in front and F7 at the end. The letter is two bytes in UTF-8, C3 A9, and both
  // are dropped, leaving an empty string: data bytes inside a SysEx message must stay below 0x80.
  EXPECT_EQ(std::string(frame.begin() + 2, frame.end() - 1), "{\"t\":\"\"}");
  // Decoding also takes a payload without its frame, which is why the "raw JSON" case below has to
  // be refused by IsScriptAnswer itself.
  EXPECT_EQ(*DecodeSysEx(midi::Bytes{'{', '}'}), nlohmann::json::object());
}

// Each refused row breaks one condition, and the accepted ones show that the content of the JSON
// does not matter as long as it is not the ping.
TEST(IsScriptAnswer, OnlyAJsonFrameThatIsNotOurPing) {
  auto bytes = [](std::string s) { return midi::Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    midi::Bytes message;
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

TEST(FindLoopbackPort, LastMatchWins) {
  using Names = velarion::Result<std::vector<std::string>>;
  // Both a name with a client prefix and port numbers and one with a trailing number count as the
  // A end. Swapping their order in the next check shows that position decides, not the form of the
  // name.
  EXPECT_EQ(FindLoopbackPort(Names(std::vector<std::string>{"Velarion:Velarion (A) 128:0", "X", "Velarion (A) 2"})),
            "Velarion (A) 2");
  EXPECT_EQ(FindLoopbackPort(Names(std::vector<std::string>{"Velarion (A) 2", "Velarion:Velarion (A) 128:0"})),
            "Velarion:Velarion (A) 128:0");
  // None of these match: the first differs in case, the second is the B end, and the third has a
  // letter directly after the closing bracket.
  EXPECT_EQ(FindLoopbackPort(Names(std::vector<std::string>{"velarion (a)", "Velarion (B)", "Other:Velarion (A)x"})),
            "");
  EXPECT_EQ(FindLoopbackPort(Names(velarion::Error("no sequencer"))), "");
}

TEST(VerifyFlMidiPorts, BothDirectionsNeeded) {
  auto out_only = Busy({"Velarion (A)"}, {});
  EXPECT_FALSE(VerifyFlMidiPorts(*out_only));
  auto both = Busy({"Velarion (A)"}, {"Velarion (A) 1"});
  EXPECT_TRUE(VerifyFlMidiPorts(*both));
  // These ports would fail to open, yet the missing input is what gets reported, so both names are
  // looked up before anything is opened.
  EXPECT_EQ(VerifyFlConnection(*out_only).error(), "Velarion (A) input port not found");
  EXPECT_EQ(VerifyFlConnection(*both).error(), "Failed to open output port: device busy");
  EXPECT_EQ(both->opened_out, "Velarion (A)");
  auto none = Busy({}, {});
  EXPECT_EQ(VerifyFlConnection(*none).error(), "Velarion (A) output port not found");
}

TEST(VerifyFlConnection, TheScriptsAnswerCounts) {
  FakeLinePeer script(Answers("F07D7B2274797065223A22706F6E67227DF7"));  // {"type":"pong"}
  auto ports = PortsTo(script);
  EXPECT_TRUE(VerifyFlMidiPorts(*ports));
  auto started = Clock::now();
  auto r = VerifyFlConnection(*ports);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  // Staying under the default reply_wait of 3000 ms shows that the wait ends with the answer and
  // does not run its full time.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  // One line means the ping was sent once and not repeated while waiting.
  EXPECT_EQ(script.Lines(), std::vector<std::string>{kPingLine});
  EXPECT_TRUE(script.WaitForDisconnects(1));  // both ports closed again
}

// The pair holds the name of the case and the hex line the peer replies with.
class VerifyFlConnectionTimesOut : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(VerifyFlConnectionTimesOut, NoAnswerIsFalseAfterThreeSeconds) {
  FakeLinePeer script(Answers(GetParam().second));
  auto ports = PortsTo(script);
  auto started = Clock::now();
  auto r = VerifyFlConnection(*ports);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  // Uses the default times, so each case really takes at least three seconds.
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(script.Lines(), std::vector<std::string>{kPingLine});
  EXPECT_TRUE(script.WaitForDisconnects(1));
}

// The replies fail at different checks of IsScriptAnswer: F0F7 and 903C40 are shorter than four
// bytes, 6869 is "hi" and not JSON, and the echoed ping decodes but equals what was sent. The
// first member becomes part of the test name, so it may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Replies, VerifyFlConnectionTimesOut,
                         ::testing::Values(std::make_pair(std::string("TwoByteSysEx"), std::string("F0F7")),
                                           std::make_pair(std::string("NoteOn"), std::string("903C40")),
                                           std::make_pair(std::string("NotJson"), std::string("F07D6869F7")),
                                           std::make_pair(std::string("EchoedPing"),
                                                          std::string("F07D7B2274797065223A2270696E67227DF7")),
                                           std::make_pair(std::string("Nothing"), std::string(""))),
                         [](const auto& param_info) { return param_info.param.first; });

TEST(CreateMidiLoopback, ExistingPortMeansNothingToDo) {
  FakeLinePeer script(Answers(""));
  // Launching this path would fail, so success shows that no process was started.
  auto r = CreateMidiLoopback(*PortsTo(script), "/nonexistent/velarion_app");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

TEST(CreateMidiLoopback, StartFailures) {
  desktop::testing::TempDir tmp;
  desktop::testing::WriteFile(tmp / "fails", "#!/bin/sh\necho \"no sequencer here\" >&2\nexit 1\n", 0755);
  // Imitates a host that is ready: it closes the pipe by redirecting its standard error and then
  // keeps running. The shell's id stays valid for the kill because exec replaces the process
  // without changing its id.
  desktop::testing::WriteFile(
      tmp / "ready", "#!/bin/sh\necho $$ > " + tmp / "ready.pid" + "\nexec 2>/dev/null\nexec sleep 30\n", 0755);
  NamedPorts empty({}, {});
  NamedPorts no_service({}, {}, false);
  // The script given here would start, so the error shows that the service is checked before the
  // launch.
  EXPECT_EQ(CreateMidiLoopback(no_service, tmp / "ready").error(), system::kNoSequencerText);
  EXPECT_EQ(CreateMidiLoopback(empty, tmp / "missing").error(),
            "Failed to create loopback: No such file or directory (os error 2)");
  // The line break that echo adds is trimmed from the message.
  EXPECT_EQ(CreateMidiLoopback(empty, tmp / "fails").error(), "Failed to create MIDI loopback: no sequencer here");
  // Started and ready, though this backend cannot see its ports: the caller verifies next.
  auto r = CreateMidiLoopback(empty, tmp / "ready",
                              MidiCheckTimes{{}, std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  // The ports never appear in this backend, so the call runs to its 300 ms limit and still returns
  // true. The reply time is left at zero because CreateMidiLoopback does not use it.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  KillRecorded(tmp / "ready.pid");
}

TEST(CreateMidiLoopback, TheRealHostWithoutASequencerExplains) {
  // Needs the opposite condition of the next test: with a usable sequencer the host would start
  // and keep running instead of explaining itself.
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  NamedPorts empty({}, {});
  EXPECT_EQ(CreateMidiLoopback(empty, VELARION_MIDI_LOOPBACK_HOST).error(),
            std::string("Failed to create MIDI loopback: ") + system::kNoSequencerText);
}

TEST(CreateMidiLoopback, TheRealHostCreatesBothPorts) {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer on this machine";
  desktop::testing::TempDir tmp;
  // The wrapper records its id and then becomes the host through exec, so the recorded id is the
  // host's and its standard error is the pipe being watched.
  desktop::testing::WriteFile(
      tmp / "host", "#!/bin/sh\necho $$ > " + tmp / "host.pid" + "\nexec " + VELARION_MIDI_LOOPBACK_HOST + "\n", 0755);
  auto ports = midi::NewRtMidiSystem();
  auto r = CreateMidiLoopback(*ports, tmp / "host");
  ASSERT_TRUE(r.ok()) << r.error();
  // Asks the kernel's own list of sequencer clients, so the client and both ends are confirmed
  // independently of the MIDI backend, which is checked afterwards.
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
