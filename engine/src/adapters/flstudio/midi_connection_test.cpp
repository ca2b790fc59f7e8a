#include "adapters/flstudio/midi_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapters/flstudio/testing/fakes.h"
#include "midi/loopback_midi.h"
#include "midi/testing/named_ports.h"

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::milliseconds;
using velarion::testing::FakeLinePeer;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

using midi::testing::NamedPorts;

TEST(MidiConnection, FindsTheFirstPortByCaseSensitivePrefix) {
  const std::string hint =
      ". Velarion makes these ports each time it starts its engine with FL Studio chosen: restart Velarion, or run "
      "velarion_app --midi-loopback (it needs the ALSA sequencer, snd-seq)";
  struct Row {
    std::vector<std::string> outs, ins;
    std::string error, out, in;
  };
  const std::vector<Row> rows = {
      {{}, {"Velarion (A)"}, "MIDI output port \"Velarion (A)\" not found" + hint, "", ""},
      {{"Velarion (A)"}, {}, "MIDI input port \"Velarion (A)\" not found" + hint, "", ""},
      {{"velarion (a)"}, {"Velarion (A)"}, "MIDI output port \"Velarion (A)\" not found" + hint, "", ""},
      {{"Velarion (B)", "Velarion (A) 2", "Velarion (A) 1"},
       {"x", "Velarion (A)-in"},
       "",
       "Velarion (A) 2",
       "Velarion (A)-in"},
      // ALSA's sequencer as RtMidi lists it: "<client>:<port> <client>:<port>".
      {{"Velarion:Velarion (B) 128:1", "Velarion:Velarion (A) 128:0"},
       {"Velarion:Velarion (A) 128:0"},
       "",
       "Velarion:Velarion (A) 128:0",
       "Velarion:Velarion (A) 128:0"},
      {{"Other:Velarion (A)x"}, {"Velarion (A)"}, "MIDI output port \"Velarion (A)\" not found" + hint, "", ""},
  };
  for (const auto& r : rows) {
    auto system = std::make_shared<NamedPorts>(r.outs, r.ins);
    MidiConnection conn(system);
    Status st = conn.Open(Context::Background());
    EXPECT_EQ(st.text(), r.error);
    EXPECT_EQ(conn.IsOpen(), r.error.empty());
    EXPECT_EQ(system->opened_out, r.out);
    EXPECT_EQ(system->opened_in, r.in);
  }
}

TEST(MidiConnection, OpenTwiceLooksOnceAndClosedRefusesToSend) {
  auto system =
      std::make_shared<NamedPorts>(std::vector<std::string>{"Velarion (A)"}, std::vector<std::string>{"Velarion (A)"});
  MidiConnection conn(system);
  const uint8_t msg[] = {0xF0, 0x7D, '{', '}', 0xF7};
  EXPECT_EQ(conn.SendSysEx(Context::Background(), msg).text(), "MIDI connection not open");
  ASSERT_TRUE(conn.Open(Context::Background()).ok());
  ASSERT_TRUE(conn.Open(Context::Background()).ok());
  EXPECT_EQ(system->lists, 1);
  EXPECT_EQ(conn.SendSysEx(Context::Background(), {}).text(), "empty SysEx message");
  EXPECT_TRUE(conn.SendSysEx(Context::Background(), msg).ok());
  ASSERT_TRUE(conn.Close().ok());
  ASSERT_TRUE(conn.Close().ok());
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.SendSysEx(Context::Background(), msg).text(), "MIDI connection not open");
}

// The loopback system against a peer process stand-in: what goes out arrives as hex
// lines, and the peer's lines come back as messages on the input thread.
class LoopbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<MidiConnection> Open() {
    auto system = midi::NewLoopbackMidiSystem({{"Velarion (A) loop", "127.0.0.1", peer.port()}});
    auto conn = std::make_shared<MidiConnection>(system);
    conn->SetCallback([this](Bytes b) {
      std::lock_guard lock(mu);
      got.push_back(Text(b));
      cv.notify_all();
    });
    Status st = conn->Open(Context::Background());
    EXPECT_TRUE(st.ok()) << st.text();
    return conn;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }

  std::vector<std::string> answer;  // lines the peer writes for every line it receives
  FakeLinePeer peer{[this](const std::string&) {
    FakeLinePeer::Action a;
    a.replies = answer;
    return a;
  }};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
};

TEST_F(LoopbackTest, CarriesMessagesBothWaysAndDropsWhatIsNotOne) {
  answer = {
      "",                                                            // blank: skipped
      "F0 7D 7B 7D F7",                                              // spaced hex is fine
      "not hex at all",                                              // dropped, the cable lives on
      "F07D7",                                                       // odd digit count: dropped
      testing::HexOf("\xF0\x7D" + std::string(5000, 'a') + "\xF7"),  // over one input buffer: dropped
      "f07d7b2261223a317df7",                                        // lower case is fine
  };
  auto conn = Open();
  const uint8_t msg[] = {0xF0, 0x7D, '{', '}', 0xF7};
  ASSERT_TRUE(conn->SendSysEx(Context::Background(), msg).ok());
  ASSERT_TRUE(peer.WaitForLines(1));
  EXPECT_EQ(peer.Lines()[0], "F07D7B7DF7");
  ASSERT_TRUE(WaitFor(2));
  std::this_thread::sleep_for(milliseconds(50));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"\xF0\x7D{}\xF7", "\xF0\x7D{\"a\":1}\xF7"}));
}

TEST_F(LoopbackTest, PeerGoneClosesTheConnectionAndOpenDialsAgain) {
  auto conn = Open();
  EXPECT_TRUE(conn->IsOpen());
  const uint8_t msg[] = {0xF0, 0x7D, '{', '}', 0xF7};
  ASSERT_TRUE(conn->SendSysEx(Context::Background(), msg).ok());
  ASSERT_TRUE(peer.WaitForLines(1));  // the peer is serving this stream now
  peer.Drop();
  for (int i = 0; i < 500 && conn->IsOpen(); ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(conn->SendSysEx(Context::Background(), msg).ok());
  ASSERT_TRUE(conn->Open(Context::Background()).ok());
  EXPECT_TRUE(conn->IsOpen());
  ASSERT_TRUE(conn->SendSysEx(Context::Background(), msg).ok());
  ASSERT_TRUE(peer.WaitForLines(2));
  EXPECT_EQ(peer.connections(), 2);
}

// Close must not hold the lock that a delivery takes while it waits for the input thread
// to let go; a delivery that touches the connection would otherwise never finish.
TEST_F(LoopbackTest, CloseDuringADeliveryDoesNotDeadlock) {
  answer = {"F07D7B7DF7", "F07D7B7DF7"};
  auto system = midi::NewLoopbackMidiSystem({{"Velarion (A)", "127.0.0.1", peer.port()}});
  auto conn = std::make_shared<MidiConnection>(system);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  conn->SetCallback([&](Bytes) {
    if (calls++ > 0) return;
    entered.set_value();
    released.wait();
    (void)conn->IsOpen();  // takes the connection's lock
  });
  ASSERT_TRUE(conn->Open(Context::Background()).ok());
  const uint8_t msg[] = {0xF0, 0x7D, '{', '}', 0xF7};
  ASSERT_TRUE(conn->SendSysEx(Context::Background(), msg).ok());
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { return conn->Close(); });
  std::this_thread::sleep_for(milliseconds(50));  // let Close reach its wait
  release.set_value();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Close deadlocked";
  EXPECT_TRUE(closing.get().ok());
  EXPECT_FALSE(conn->IsOpen());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls, 1) << "a message was delivered after Close returned";
}

// The machine's own MIDI without the loopback pair: opening fails with a reason, never a
// crash, and the connection stays closed.
TEST(MidiConnection, OverRtMidiWithoutThePairOpenFails) {
  MidiConnection conn(midi::NewRtMidiSystem());
  EXPECT_FALSE(conn.Open(Context::Background()).ok());
  EXPECT_FALSE(conn.IsOpen());
}

}  // namespace
}  // namespace velarion::adapters::flstudio
