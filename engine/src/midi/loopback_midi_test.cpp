/*
 * Runs the loopback system against a line peer inside the test process and checks the two text
 * forms it relies on. The fixture aims a system at that peer: a line sent out of the port is
 * recorded there, and the scripted replies come back through the input handler into a vector that
 * the test waits on. Sharing, closing and losing the stream are observed from the peer's side, by
 * its connection and disconnect counts. Failed opens, the port setting and the hex lines are
 * tested without a peer running.
 */
#include "midi/loopback_midi.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_line_peer.h"

namespace velarion::midi {
namespace {

using velarion::testing::FakeLinePeer;

// The far end of one cable; it answers every line it receives with `answer`.
class LoopbackMidi : public ::testing::Test {
 protected:
  std::shared_ptr<MidiSystem> System() { return NewLoopbackMidiSystem({{"Velarion (A)", "127.0.0.1", peer.port()}}); }
  // The predicate is checked before sleeping, so messages that arrived earlier count too; false
  // means fewer than `n` came within five seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  // The handler runs on the port's input thread, hence the lock. It captures the fixture, so the
  // input port must be closed before the fixture is destroyed; ports held as locals of the test
  // body are.
  SysExHandler Recorder() {
    return [this](Bytes b) {
      std::lock_guard lock(mu);
      got.push_back(std::move(b));
      cv.notify_all();
    };
  }

  // The peer's callback reads this without taking `mu`, so a test sets it before sending anything.
  // Declared before `peer`, it also outlives it.
  std::vector<std::string> answer;
  FakeLinePeer peer{[this](const std::string&) {
    FakeLinePeer::Action a;
    a.replies = answer;
    return a;
  }};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> got;
};

TEST_F(LoopbackMidi, OutputAndInputOfOneNameShareOneStream) {
  // Three of the six replies are messages. The long one has an even number of valid digits, 70006,
  // so only its length, above the default limit of 65536, rules it out. The trailing CR and the
  // lower-case digits must be accepted.
  answer = {"90 3C 40", "not hex", "", "F0 7D 7D F7\r", "F0 7D" + std::string(70000, '0') + "F7", "f07d7b7df7"};
  auto system = System();
  EXPECT_TRUE(system->ServiceAvailable());
  EXPECT_EQ(*system->OutputNames(), (std::vector<std::string>{"Velarion (A)"}));
  EXPECT_EQ(*system->InputNames(), (std::vector<std::string>{"Velarion (A)"}));
  auto out = system->OpenOutput(Context::Background(), "Velarion (A)");
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto in = system->OpenInput(Context::Background(), "Velarion (A)", Recorder());
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto again = system->OpenInput(Context::Background(), "Velarion (A)", Recorder());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "MIDI input port \"Velarion (A)\" is already open");

  const uint8_t frame[] = {0xF0, 0x7D, 0x7B, 0x7D, 0xF7};
  // The input is already open at this point, because this one line sets off all the replies.
  ASSERT_TRUE((*out)->SendSysEx(Context::Background(), frame).ok());
  ASSERT_TRUE(peer.WaitForLines(1));
  EXPECT_EQ(peer.Lines()[0], "F07D7B7DF7");
  // Every message whole, in order; what is not a message (or is over the line limit) is
  // dropped and the cable lives on.
  ASSERT_TRUE(WaitFor(3));
  // Declared after the ports, so it is released before `in` closes. Closing waits for a running
  // handler, which could itself be waiting for this mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0xF0, 0x7D, 0x7D, 0xF7}, {0xF0, 0x7D, 0x7B, 0x7D, 0xF7}}));
  // Two successful opens and a refused one still made a single connection.
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(LoopbackMidi, ClosingBothPortsHangsUpAndAGonePeerIsNoLongerAlive) {
  auto system = System();
  auto out = system->OpenOutput(Context::Background(), "Velarion (A)");
  ASSERT_TRUE(out.ok()) << out.error().text();
  {
    // This input closes at the end of the block while the output still holds the cable, so the
    // hang-up is expected only after the reset below.
    auto in = system->OpenInput(Context::Background(), "Velarion (A)", Recorder());
    ASSERT_TRUE(in.ok()) << in.error().text();
  }
  out->reset();
  ASSERT_TRUE(peer.WaitForDisconnects(1));

  // The same system must dial again after a full close, which makes the second connection counted
  // at the end.
  out = system->OpenOutput(Context::Background(), "Velarion (A)");
  ASSERT_TRUE(out.ok()) << out.error().text();
  const uint8_t frame[] = {0xF0, 0x7D, 0x7B, 0x7D, 0xF7};
  ASSERT_TRUE((*out)->SendSysEx(Context::Background(), frame).ok());
  ASSERT_TRUE(peer.WaitForLines(1));
  peer.Drop();
  // The input side notices the hang-up some time after the drop, so this polls for about a second
  // at most (500 times 2 ms) and stops as soon as the port reports it.
  for (int i = 0; i < 500 && (*out)->Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE((*out)->Alive());
  auto sent = (*out)->SendSysEx(Context::Background(), frame);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.text(), "loopback peer at 127.0.0.1:" + std::to_string(peer.port()) + " closed the cable");
  EXPECT_EQ(peer.connections(), 2);
}

TEST(LoopbackMidiOpen, UnknownNamesAndRefusedConnectionsFail) {
  int port;
  {
    // The temporary peer is gone at the end of this statement, leaving a port number that was just
    // in use but has no listener.
    port = FakeLinePeer([](const std::string&) { return FakeLinePeer::Action{}; }).port();
  }
  auto system = NewLoopbackMidiSystem({{"Velarion (A)", "127.0.0.1", port}});
  auto other = system->OpenOutput(Context::Background(), "Other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "open MIDI output \"Other\": no such port");
  auto refused = system->OpenInput(Context::Background(), "Velarion (A)", [](Bytes) {});
  ASSERT_FALSE(refused.ok());
  // `rfind` from position 0 is a prefix test; the rest of the text is the system's own reason and
  // may vary.
  EXPECT_EQ(refused.error().text().rfind("open MIDI input \"Velarion (A)\": connect to loopback peer: ", 0), 0u)
      << refused.error().text();
}

TEST(LoopbackPorts, Setting) {
  struct Row {
    std::string setting;
    std::vector<std::string> names;
    std::string error;
  };
  // Expected ports are written as name|host|port. The rows show that blank entries vanish, spaces
  // around each part are trimmed and IPv6 brackets are removed from the host.
  const std::vector<Row> rows = {
      {"", {}, ""},
      {" ; ", {}, ""},
      {"Velarion (A)=127.0.0.1:40123", {"Velarion (A)|127.0.0.1|40123"}, ""},
      {"Velarion (A)=[::1]:5000; Other = localhost:7 ;", {"Velarion (A)|::1|5000", "Other|localhost|7"}, ""},
      {"Velarion (A)", {}, "loopback MIDI port \"Velarion (A)\": no \"=\" (want name=host:port)"},
      {"=127.0.0.1:5", {}, "loopback MIDI port \"=127.0.0.1:5\": no name (want name=host:port)"},
      {"A=127.0.0.1", {}, "loopback MIDI port \"A=127.0.0.1\": no host:port (want name=host:port)"},
      {"A=127.0.0.1:0", {}, "loopback MIDI port \"A=127.0.0.1:0\": bad port (want name=host:port)"},
      {"A=127.0.0.1:99999", {}, "loopback MIDI port \"A=127.0.0.1:99999\": bad port (want name=host:port)"},
      {"A=host:12x", {}, "loopback MIDI port \"A=host:12x\": bad port (want name=host:port)"},
      {"A=:5", {}, "loopback MIDI port \"A=:5\": no host:port (want name=host:port)"},
  };
  for (const auto& r : rows) {
    auto got = ParseLoopbackPorts(r.setting);
    // A row with an error text must fail with exactly that text, and its names are not looked at.
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok()) << r.setting;
      EXPECT_EQ(got.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> names;
    for (const auto& p : *got) names.push_back(p.name + "|" + p.host + "|" + std::to_string(p.port));
    EXPECT_EQ(names, r.names) << r.setting;
  }
}

TEST(HexLines, RoundTrip) {
  Bytes bytes{0x00, 0x7F, 0xF0, 0xAB};
  EXPECT_EQ(HexLine(bytes), "007FF0AB");
  EXPECT_EQ(*ParseHexLine("00 7f\tF0AB"), bytes);
  // Four digits make an even count, so this fails for the split pair and not for the length.
  EXPECT_EQ(ParseHexLine("0 07F").error().text(), "hex byte split by a space");
  EXPECT_EQ(ParseHexLine("ABC").error().text(), "odd number of hex digits");
  EXPECT_EQ(ParseHexLine("F0 G7").error().text(), "line is not hexadecimal (byte 0x47)");
}

}  // namespace
}  // namespace velarion::midi
