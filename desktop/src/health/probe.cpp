#include "health/probe.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "process/process_table.h"
#include "system/net.h"

namespace velarion::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kProbeTimeout = std::chrono::milliseconds(300);
constexpr size_t kMaxReply = 64 * 1024;

bool NameIs(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) { return n == w; });
  });
}

}  // namespace

Json EncodeConnectionState(const ConnectionState& s) {
  Json out = Json::object();
  out["ableton"] = s.ableton;
  out["flstudio"] = s.flstudio;
  out["reaper"] = s.reaper;
  out["strudel"] = s.strudel;
  out["velarion"] = s.velarion;
  out["dashboard"] = s.dashboard;
  return out;
}

bool IsAbletonRunning(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find("Ableton Live") != std::string::npos || n == "Live"; });
}

bool IsFlStudioRunning(const std::vector<std::string>& names) { return NameIs(names, {"OsxFL", "FL.exe", "FL64.exe"}); }

// "reaper" is REAPER's native Linux build.
bool IsReaperRunning(const std::vector<std::string>& names) {
  return NameIs(names, {"REAPER", "reaper.exe", "reaper"});
}

bool EngineAnswersPing(int port, std::chrono::milliseconds timeout) {
  // Every step runs on one io_context that is given `timeout` in all: whatever has not
  // answered by then counts as no engine.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ws.read_message_max(kMaxReply);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::origin, "velarion://app"); }));
  beast::flat_buffer buffer;
  bool answered = false;
  static const std::string kPing = R"({"type":"ping"})";

  std::function<void(beast::error_code, size_t)> on_read = [&](beast::error_code ec, size_t) {
    if (ec) return;
    if (ws.got_text()) {
      auto doc = ReadJson(beast::buffers_to_string(buffer.data()), ReadOptions{.reject_duplicate_keys = false});
      if (doc && doc->value.is_object() && doc->value.value("type", Json()) == "pong") {
        answered = true;
        // A polite close; its answer is waited for only as long as the time left.
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return;
      }
    }
    buffer.consume(buffer.size());
    ws.async_read(buffer, on_read);
  };
  asio::ip::tcp::endpoint engine(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(ws).async_connect(engine, [&](beast::error_code ec) {
    if (ec) return;
    ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code handshake_ec) {
      if (handshake_ec) return;
      ws.text(true);
      ws.async_write(asio::buffer(kPing), [&](beast::error_code write_ec, size_t) {
        if (!write_ec) ws.async_read(buffer, on_read);
      });
    });
  });
  io.run_for(timeout);
  // Whatever is still pending ends here, before the stream it refers to.
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  io.restart();
  io.run();
  return answered;
}

ConnectionState ProbeConnections(const ProbePorts& ports) {
  ConnectionState s;
  std::vector<std::string> names = ProcessNames();
  s.velarion = s.strudel = EngineAnswersPing(ports.engine, kProbeTimeout);
  s.ableton = IsAbletonRunning(names);
  s.flstudio = IsFlStudioRunning(names);
  s.reaper = IsReaperRunning(names);
  s.dashboard = TcpAnswers(ports.dashboard, kProbeTimeout);
  return s;
}

}  // namespace velarion::desktop
