#include "health/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <functional>
#include <future>
#include <thread>

#include "process/process_table.h"

namespace velarion::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// One connection on an ephemeral loopback port, served by `serve` on its own thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      asio::ip::tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec) serve(socket);
    });
  }
  ~OneShotServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(Probe, TheEngineCheckIsATcpConnectThatSendsNothing) {
  // A listener on the port is the engine: the probe connects, sends not one byte (no
  // upgrade, so the engine sets nothing up for it) and closes.
  std::atomic<size_t> received{0};
  std::atomic<bool> closed_by_probe{false};
  std::promise<void> served;
  {
    OneShotServer server([&](asio::ip::tcp::socket& socket) {
      char byte;
      beast::error_code ec;
      for (;;) {
        size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec) {
          closed_by_probe = ec == asio::error::eof || ec == asio::error::connection_reset;
          break;
        }
        received += n;
      }
      served.set_value();
    });
    EXPECT_TRUE(EngineListens(server.port(), 300ms));
    // The kernel completes the handshake before the accept: the peer's end is waited for.
    ASSERT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(received.load(), 0u);
  EXPECT_TRUE(closed_by_probe.load());

  // A listener that never accepts is up too (the kernel completes the handshake); a port
  // nobody listens on is down.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  EXPECT_TRUE(EngineListens(mute.local_endpoint().port(), 300ms));
  int closed_port = mute.local_endpoint().port();
  mute.close();
  EXPECT_FALSE(EngineListens(closed_port, 300ms));
}

TEST(Probe, ProcessNamesComeFromArgvZeroOrComm) {
  struct Case {
    std::string cmdline;
    std::string comm;
    std::string name;
  };
  std::vector<Case> cases = {
      {std::string("/usr/bin/reaper\0-new", 20), "reaper\n", "reaper"},
      {std::string("C:\\Program Files\\Image-Line\\FL Studio 21\\FL64.exe\0", 49), "FL64.exe\n", "FL64.exe"},
      {std::string("Z:/opt/Ableton/Ableton Live 12 Suite.exe\0", 42), "Ableton Live 12\n", "Ableton Live 12 Suite.exe"},
      {"", "kworker/0:1\n", "kworker/0:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameFromCmdline(c.cmdline, c.comm), c.name);
}

TEST(Probe, DawNamesMatchExactlyAndCaseSensitively) {
  struct Case {
    std::string name;
    bool ableton, fl, reaper;
  };
  std::vector<Case> cases = {
      {"Ableton Live 12 Suite.exe", true, false, false},
      {"ableton live 12 suite.exe", false, false, false},
      {"Live", true, false, false},
      {"Live.exe", false, false, false},
      {"FL64.exe", false, true, false},
      {"fl64.exe", false, false, false},
      {"FL.exe", false, true, false},
      {"OsxFL", false, true, false},
      {"REAPER", false, false, true},
      {"reaper.exe", false, false, true},
      {"reaper", false, false, true},
      {"REAPER.EXE", false, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names{"bash", c.name};
    EXPECT_EQ(IsAbletonRunning(names), c.ableton) << c.name;
    EXPECT_EQ(IsFlStudioRunning(names), c.fl) << c.name;
    EXPECT_EQ(IsReaperRunning(names), c.reaper) << c.name;
  }
}

}  // namespace
}  // namespace velarion::desktop
