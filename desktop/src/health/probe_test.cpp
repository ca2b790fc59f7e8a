#include "health/probe.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <thread>

#include "process/process_table.h"

namespace velarion::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

// Accepts the handshake and answers each text message with `reply(message)` (nothing when
// empty), recording the request's Origin.
std::function<void(asio::ip::tcp::socket&)> WebSocketPeer(std::string* origin,
                                                          std::function<std::string(const std::string&)> reply) {
  return [origin, reply](asio::ip::tcp::socket& socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::error_code ec;
    beast::http::read(socket, buffer, request, ec);
    if (ec) return;
    *origin = std::string(request[beast::http::field::origin]);
    websocket::stream<asio::ip::tcp::socket&> ws(socket);
    ws.accept(request, ec);
    while (!ec) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      std::string answer = reply(beast::buffers_to_string(message.data()));
      if (!answer.empty()) ws.write(asio::buffer(answer), ec);
    }
  };
}

TEST(Probe, TheEngineIsAPeerThatAnswersThePing) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    bool answers;
  };
  const Row rows[] = {
      {"pong to the ping", [](const std::string& m) { return m == R"({"type":"ping"})" ? R"({"type":"pong"})" : ""; },
       true},
      {"another message, never the pong", [](const std::string&) { return R"({"type":"status"})"; }, false},
      {"silence after the handshake", [](const std::string&) { return ""; }, false},
      {"not JSON", [](const std::string&) { return "pong"; }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string origin;
    OneShotServer server(WebSocketPeer(&origin, r.reply));
    EXPECT_EQ(EngineAnswersPing(server.port(), r.answers ? 5s : 1s), r.answers);
    if (r.answers) {
      EXPECT_EQ(origin, "velarion://app");
    }
  }

  // An HTTP server that refuses the upgrade, and a listener that says nothing.
  OneShotServer refusing([](asio::ip::tcp::socket& socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::error_code ec;
    beast::http::read(socket, buffer, request, ec);
    beast::http::response<beast::http::string_body> forbidden(beast::http::status::forbidden, 11);
    beast::http::write(socket, forbidden, ec);
  });
  EXPECT_FALSE(EngineAnswersPing(refusing.port(), 5s));
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  EXPECT_FALSE(EngineAnswersPing(mute.local_endpoint().port(), 300ms));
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
