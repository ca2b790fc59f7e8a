#include "ws/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ws_client.h"

namespace velarion::ws {
namespace {

using velarion::testing::WsClient;

// Reads one message from each connection and holds it until told to go on, as a handler
// busy with a long message does.
class HoldingReaders {
 public:
  void OnConnection(std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, conn] {
      auto first = conn->Read();
      {
        std::unique_lock held(mu_);
        if (first.ok()) ++delivered_;
        cv_.notify_all();
        cv_.wait(held, [this] { return released_; });
      }
      (void)conn->Read();  // gives the first message's room back, then waits for the close
    });
  }
  bool WaitDelivered(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
  }
  int delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Join() {
    for (auto& t : threads_) t.join();
  }
  // A listener on a free port whose connections these readers serve.
  Result<std::unique_ptr<Listener>> Listen(size_t max_message_bytes) {
    ListenerOptions options;
    options.port = 0;
    options.max_message_bytes = max_message_bytes;
    return Listener::Start(options, [this](std::shared_ptr<Connection> conn) { OnConnection(std::move(conn)); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int delivered_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// Keeps every connection a listener hands over, unread, for the test to write to.
class AcceptedConnections {
 public:
  // A listener on a free port.
  Result<std::unique_ptr<Listener>> Listen(ListenerOptions options = {}) {
    options.port = 0;
    return Listener::Start(options, [this](std::shared_ptr<Connection> conn) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(conn));
      cv_.notify_all();
    });
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return conns_.size() >= count; });
  }
  std::shared_ptr<Connection> operator[](size_t i) {
    std::lock_guard lock(mu_);
    return conns_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

// Long messages take room from the inbound budget before they are read past their start.
// With the budget held, further senders are held back by TCP instead of each long message
// filling a buffer of the process's memory; the messages used to be read whole first and
// counted only afterwards.
TEST(TransportTest, LongMessagesAreReadOnlyWithRoomInTheBudget) {
  constexpr size_t kMessage = 16 * 1024 * 1024;  // room for two in the budget
  constexpr int kSenders = 4;
  static_assert(kInboundBudget / kMessage == 2);
  HoldingReaders readers;
  auto listener = readers.Listen(kMessage);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int port = (*listener)->Port();

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kSenders; ++i) clients.push_back(std::make_unique<WsClient>(port));
  const std::string message(kMessage - 64, 'x');
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (auto& c : clients) {
    senders.emplace_back([&c, &message, &sent] {
      c->SendText(message);
      ++sent;
    });
  }
  ASSERT_TRUE(readers.WaitDelivered(2, std::chrono::seconds(60)));
  // The other two are not read while the first two hold the budget: far more than the
  // sockets can buffer stays unsent.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(readers.delivered(), 2);
  EXPECT_EQ(sent.load(), 2);
  // Handled messages give their room back, and the others are read.
  readers.Release();
  EXPECT_TRUE(readers.WaitDelivered(kSenders, std::chrono::seconds(60)));
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), kSenders);
  clients.clear();
  readers.Join();
  (*listener)->Stop();
}

// Short messages need no room from the budget: they pass while long ones hold all of it.
TEST(TransportTest, ShortMessagesPassWhileLongOnesHoldTheBudget) {
  constexpr size_t kMessage = kInboundBudget;  // one long message takes the whole budget
  HoldingReaders readers;
  auto listener = readers.Listen(kMessage);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int port = (*listener)->Port();
  WsClient long_sender(port);
  long_sender.SendText(std::string(kMessage - 64, 'x'));
  ASSERT_TRUE(readers.WaitDelivered(1, std::chrono::seconds(60)));
  WsClient short_sender(port);
  short_sender.SendText(std::string(kUnbudgetedReadBytes - 64, 'y'));
  EXPECT_TRUE(readers.WaitDelivered(2, std::chrono::seconds(10)));
  readers.Release();
  long_sender.Abort();
  short_sender.Abort();
  readers.Join();
  (*listener)->Stop();
}

// Clients that never read, and two that do, while the server writes 1 MiB frames to every
// one of them. The outbound budget is shared, so it fills; the connection that then gives
// way must be one that does not read (the one holding most unsent bytes), never the reader
// whose frame happened to meet the limit.
TEST(TransportTest, OnlyClientsThatDoNotReadLoseTheirConnection) {
  AcceptedConnections conns;
  auto listener = conns.Listen();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto wait_for = [&](size_t n) { return conns.WaitFor(n); };
  std::mutex mu;
  std::condition_variable cv;
  constexpr int kRounds = 24;
  constexpr size_t kReaders = 2, kIdle = 12;
  std::vector<std::unique_ptr<WsClient>> readers, idle;
  std::vector<std::thread> reading;
  std::atomic<int> frames_read{0};
  for (size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<WsClient>((*listener)->Port()));
    ASSERT_TRUE(wait_for(i + 1));
  }
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<WsClient>((*listener)->Port()));
  ASSERT_TRUE(wait_for(kReaders + kIdle));
  for (auto& r : readers) {
    reading.emplace_back([&, client = r.get()] {
      for (int i = 0; i < kRounds; ++i) {
        if (!client->Read(std::chrono::seconds(30))) return;
        std::lock_guard lock(mu);
        ++frames_read;
        cv.notify_all();
      }
    });
  }
  const std::string frame(1 << 20, 'x');
  int idle_closed = 0;
  std::vector<bool> idle_down(kIdle, false);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kReaders; ++i) {
      Status st = conns[i]->WriteText(frame);
      ASSERT_TRUE(st.ok()) << "round " << round << ", reader " << i << ": " << st.text();
    }
    for (size_t i = 0; i < kIdle; ++i) {
      if (idle_down[i]) continue;
      if (!conns[kReaders + i]->WriteText(frame).ok()) {
        idle_down[i] = true;
        ++idle_closed;
      }
    }
    // The readers keep up: each takes this round's frame before the next round is written,
    // so what the others hold unsent is theirs alone, however slowly the server's writes
    // complete on a loaded machine.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return frames_read >= static_cast<int>(kReaders) * (round + 1); }))
        << "round " << round << ": the readers did not get their frames";
  }
  for (auto& t : reading) t.join();
  EXPECT_EQ(frames_read, static_cast<int>(kReaders) * kRounds);
  EXPECT_GT(idle_closed, 0) << "the budget never filled: the test shows nothing";
  (*listener)->Stop();
}

// A silent connection closed to make room while a long frame to it is still being
// written: the frame is finished and the close frame, 1013 "try again later", follows it.
// Cut off mid-frame, the client used to meet the end of the stream and learn nothing.
TEST(TransportTest, AConnectionClosedForRoomMidFrameGetsThatFrameThenItsCloseCode) {
  AcceptedConnections conns;
  ListenerOptions options;
  options.max_connections = 2;
  auto listener = conns.Listen(options);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto wait_for = [&](size_t n) { return conns.WaitFor(n); };
  const int port = (*listener)->Port();
  WsClient oldest(port);
  ASSERT_TRUE(wait_for(1));
  // More than the two sockets' buffers hold: the write stays unfinished while nobody reads.
  const std::string frame(6 * 1024 * 1024, 'x');
  ASSERT_TRUE(conns[0]->WriteText(frame).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WsClient second(port);
  ASSERT_TRUE(wait_for(2));
  WsClient third(port);  // at the cap: the oldest silent connection makes room
  ASSERT_TRUE(wait_for(3));
  auto got = oldest.Read(std::chrono::seconds(30));
  ASSERT_TRUE(got) << "the frame being written was cut off";
  EXPECT_EQ(got->size(), frame.size());
  EXPECT_FALSE(oldest.Read(std::chrono::seconds(30)));
  EXPECT_EQ(oldest.close_code(), 1013) << "closed without saying why";
  (*listener)->Stop();
}

// Serves every connection as the server does: a reader of its own that starts after a
// pause (the server's connect-time set-up) and reads until the connection ends, then lets
// it go. The test marks and writes to the first `kept` connections.
class ReadingServer {
 public:
  explicit ReadingServer(std::chrono::milliseconds first_read_after) : pause_(first_read_after) {}
  // Stop the listener first: its connections end, and so do their readers.
  ~ReadingServer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return readers_ == 0; });
  }
  Result<std::unique_ptr<Listener>> Listen(ListenerOptions options = {}) {
    options.port = 0;
    return Listener::Start(options, [this](std::shared_ptr<Connection> conn) {
      std::lock_guard lock(mu_);
      accepted_.push_back(conn);
      cv_.notify_all();
      ++readers_;
      std::thread([this, conn = std::move(conn)]() mutable {
        std::this_thread::sleep_for(pause_);
        while (conn->Read().ok()) {
        }
        std::lock_guard gone(mu_);
        for (auto& kept : accepted_) {
          if (kept == conn) kept.reset();
        }
        conn.reset();
        --readers_;
        cv_.notify_all();
      }).detach();
    });
  }
  // The i-th connection accepted, once there is one; null when it has ended.
  std::shared_ptr<Connection> Accepted(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return accepted_.size() > i; });
    return i < accepted_.size() ? accepted_[i] : nullptr;
  }

 private:
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> accepted_;
  int readers_ = 0;
};

// A loop of clients that connect and leave at once (with a close frame, with the end of
// their stream, with a reset) beside clients that stay: one of them waits for a reply and
// sends nothing, the others send a frame every second. The leaving ones used to count as
// live while their close was unread, so the cap closed the client waiting for its reply
// (idle longest) and turned newcomers away with 503.
TEST(TransportTest, AConnectCloseLoopNeverClosesAClientThatStays) {
  for (size_t staying : {size_t{5}, size_t{30}}) {
    SCOPED_TRACE(staying);
    ReadingServer server(std::chrono::milliseconds(1000));
    auto listener = server.Listen();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    const int port = (*listener)->Port();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (size_t i = 0; i < staying; ++i) {
      clients.push_back(std::make_unique<WsClient>(port));
      ASSERT_TRUE(server.Accepted(i));
    }
    // The first client's reply is in flight.
    server.Accepted(0)->HoldPlace(true);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, refused{0};
    std::vector<std::thread> loops;
    // Mostly close frames: those wait unread longest.
    for (int kind : {0, 0, 0, 0, 1, 2}) {
      loops.emplace_back([&, kind] {
        for (int n = 0; n < 1500 && !stop; ++n) {
          try {
            WsClient leaving(port);
            ++served;
            if (kind == 0) leaving.SendCloseFrame();
            if (kind == 2) leaving.Reset();
          } catch (const std::exception&) {
            ++refused;
          }
        }
      });
    }
    std::thread pinging([&] {
      while (!stop) {
        for (size_t i = 1; i < clients.size(); ++i) clients[i]->SendText("ping");
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (int t = 0; t < 30 && served < 3000; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& t : loops) t.join();
    pinging.join();

    EXPECT_EQ(refused.load(), 0) << "newcomers turned away; " << served << " served";
    EXPECT_GT(served.load(), 100) << "the loop hardly ran: the test shows nothing";
    for (size_t i = 0; i < staying; ++i) {
      auto conn = server.Accepted(i);
      ASSERT_TRUE(conn) << "client " << i << " was closed";
      ASSERT_TRUE(conn->WriteText("still here").ok()) << "client " << i;
      EXPECT_EQ(clients[i]->Read(std::chrono::seconds(10)).value_or(""), "still here") << "client " << i;
    }
    server.Accepted(0)->HoldPlace(false);
    (*listener)->Stop();
  }
}

// A burst of silent clients far past the cap: the ones closed to make room hold their
// readers while they wind down, and the next client waits for one of them to go instead
// of being refused with 503.
TEST(TransportTest, AClientAfterABurstIsServed) {
  ReadingServer server(std::chrono::milliseconds(0));
  auto listener = server.Listen();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int port = (*listener)->Port();
  std::vector<std::unique_ptr<WsClient>> burst;
  for (int i = 0; i < 200; ++i) {
    try {
      burst.push_back(std::make_unique<WsClient>(port));
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<WsClient> last;
  try {
    last = std::make_unique<WsClient>(port);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the client after the burst was refused: " << e.what();
  }
  EXPECT_GE(burst.size(), 150u);
  burst.clear();
  last.reset();
  (*listener)->Stop();
}

}  // namespace
}  // namespace velarion::ws
