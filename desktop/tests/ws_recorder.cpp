/*
 * Serves WebSocket connections with blocking calls: one thread accepts, and each connection gets a
 * thread that does the handshake and then records what it reads. A window can be sent to once a
 * hello message has tied its name to a connection. Waiting callers are woken at each recorded
 * message, and a request is paired with its answer by id. One mutex guards the shared records, and
 * each connection has a lock of its own for writes.
 */
#include "ws_recorder.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>

namespace velarion::desktop::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsRecorder::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> messages;
  std::vector<std::string> origins;
  std::map<std::string, std::shared_ptr<websocket::stream<tcp::socket>>> by_window;
  // One lock per connection keeps concurrent sends to a page apart without holding mu through a
  // blocking write. The raw pointer keys stay unique because `all` keeps the streams alive.
  std::map<websocket::stream<tcp::socket>*, std::unique_ptr<std::mutex>> write_locks;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> all;
  std::thread accepting;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  // Set while the listener is being closed: its accept loop ends.
  std::atomic<bool> closing_listener{false};
  int port = 0;
  int next_id = 1;

  void Serve(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    {
      std::lock_guard lock(mu);
      // Checked under mu, which the destructor also takes to walk `all`: a connection is either
      // listed there and shut down, or sees stopping here and leaves.
      if (stopping) return;
      all.push_back(ws);
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    try {
      // The upgrade request is read by hand so that its Origin can be recorded; accept then
      // finishes the handshake from it.
      beast::http::read(ws->next_layer(), buffer, request);
      {
        std::lock_guard lock(mu);
        origins.push_back(std::string(request[beast::http::field::origin]));
        write_locks[ws.get()] = std::make_unique<std::mutex>();
      }
      ws->accept(request);
      for (;;) {
        beast::flat_buffer data;
        ws->read(data);
        auto message = nlohmann::json::parse(beast::buffers_to_string(data.data()), nullptr, false);
        // Held to the end of the pass, so whoever sees a hello through WaitFor can already Send to
        // that window.
        std::lock_guard lock(mu);
        if (message.is_object() && message.value("type", "") == "hello") {
          by_window[message.value("window", "")] = ws;
        }
        messages.push_back(message);
        cv.notify_all();
      }
    } catch (const std::exception&) {
      // The page went away or the server stops.
    }
  }
};

WsRecorder::WsRecorder(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  Listen();
}

void WsRecorder::Listen() {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port));
  impl_->acceptor.open(endpoint.protocol());
  // Lets Listen bind again while connections accepted earlier still hold the port.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Cleared before the thread starts; left set by StopListening, it would end the new loop at
  // once.
  impl_->closing_listener = false;
  impl_->accepting = std::thread([impl = impl_.get()] {
    while (!impl->stopping && !impl->closing_listener) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (ec || impl->stopping || impl->closing_listener) break;
      std::lock_guard lock(impl->mu);
      impl->threads.emplace_back([impl, s = std::move(socket)]() mutable { impl->Serve(std::move(s)); });
    }
  });
}

void WsRecorder::StopListening() {
  if (!impl_->accepting.joinable()) return;
  // A shutdown wakes the blocking accept.
  impl_->closing_listener = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accepting.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

WsRecorder::~WsRecorder() {
  impl_->stopping = true;
  StopListening();
  // Shutting the connections down wakes their reads; then every thread can be joined.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& ws : impl_->all) ::shutdown(ws->next_layer().native_handle(), SHUT_RDWR);
    // Swapped out so that the joins run without mu, which connection threads may need in order to
    // finish. The accept thread is already joined, so no more are added.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::optional<nlohmann::json> WsRecorder::WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<nlohmann::json> found;
  // Rescans from the oldest message at each wake-up, so one recorded before the call matches at
  // once. `pred` runs with mu held and must not call back into the recorder.
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& m : impl_->messages) {
      if (pred(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool WsRecorder::Send(const std::string& window, const nlohmann::json& message) {
  std::shared_ptr<websocket::stream<tcp::socket>> ws;
  std::mutex* write_lock = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->by_window.find(window);
    if (it == impl_->by_window.end()) return false;
    ws = it->second;
    write_lock = impl_->write_locks[ws.get()].get();
  }
  std::lock_guard lock(*write_lock);
  boost::system::error_code ec;
  ws->text(true);
  ws->write(asio::buffer(message.dump()), ec);
  return !ec;
}

nlohmann::json WsRecorder::Call(const std::string& window, nlohmann::json request, std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
  }
  request["id"] = id;
  if (!Send(window, request)) return {{"err", "<no page in window " + window + ">"}};
  // Ids start at 1, so the default of -1 never matches. An answer that arrives before this wait
  // begins is still found among the recorded messages.
  auto answer = WaitFor([id](const nlohmann::json& m) { return m.is_object() && m.value("id", -1) == id; }, timeout);
  if (!answer) return {{"err", "<no answer to " + request.dump() + ">"}};
  return *answer;
}

std::vector<nlohmann::json> WsRecorder::Messages() {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<std::string> WsRecorder::Origins() {
  std::lock_guard lock(impl_->mu);
  return impl_->origins;
}

}  // namespace velarion::desktop::testing
