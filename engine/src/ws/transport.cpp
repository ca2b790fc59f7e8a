// The one translation unit that includes Boost.Beast.
#include "ws/transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/context.h"
#include "common/log.h"
#include "common/platform.h"

namespace velarion::ws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class WsConnection;

// Bytes of messages held across every connection of the process: inbound messages read
// and not yet handled, and outbound frames queued and not yet written. Per-connection
// limits alone let many clients together take any amount of memory.
class MemoryBudget {
 public:
  // Inbound: waits until `bytes` fit (a read pauses rather than piling up). A message
  // that fits on its own is always admitted when nothing else is held. Every holder reads
  // on to the end of its message without waiting for more, so the waits cannot deadlock.
  void AcquireInbound(size_t bytes) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return inbound_ == 0 || inbound_ + bytes <= kInboundBudget; });
    inbound_ += bytes;
  }
  void ReleaseInbound(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      inbound_ -= std::min(inbound_, bytes);
    }
    freed_.notify_all();
  }
  // Outbound, counted per connection so that the one holding most can be found: false
  // when the frame would pass the budget (unless `force`). A frame other connections hold
  // already takes no more of the total.
  bool TryAcquireOutbound(const std::shared_ptr<WsConnection>& conn, const SharedText& frame, bool force) {
    std::lock_guard lock(mu_);
    auto shared = frames_.find(frame.get());
    const bool counted = shared != frames_.end();
    if (!counted && !force && outbound_ + frame->size() > kOutboundBudget) return false;
    auto& held = held_[conn.get()];
    held.owner = conn;
    held.bytes += frame->size();
    ++held.frames[frame.get()];
    if (counted) {
      ++shared->second.holders;
    } else {
      frames_.emplace(frame.get(), Frame{frame, 1});
      outbound_ += frame->size();
    }
    return true;
  }
  // One of `conn`'s copies of `frame` is written or dropped. True when no connection holds
  // the frame any more: its memory goes once the caller lets go of it.
  bool ReleaseOutbound(const WsConnection* conn, const std::string* frame) {
    SharedText last;  // let go of outside the lock
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(conn);
      if (it == held_.end()) return false;
      auto mine = it->second.frames.find(frame);
      if (mine == it->second.frames.end()) return false;
      it->second.bytes -= std::min(it->second.bytes, frame->size());
      if (--mine->second == 0) it->second.frames.erase(mine);
      last = DropHoldersLocked(frame, 1);
    }
    return last != nullptr;
  }
  // Gives back everything `conn` holds and forgets it (it is closing or gone).
  void ForgetOutbound(const WsConnection* conn) {
    std::vector<SharedText> last;  // let go of outside the lock
    std::lock_guard lock(mu_);
    auto it = held_.find(conn);
    if (it == held_.end()) return;
    for (const auto& [frame, copies] : it->second.frames) {
      if (auto text = DropHoldersLocked(frame, copies)) last.push_back(std::move(text));
    }
    held_.erase(it);
  }
  // The connection with the most bytes queued and unsent; none when it is already going
  // away (its bytes come back then) or nobody holds any.
  std::shared_ptr<WsConnection> LargestOutbound() {
    std::weak_ptr<WsConnection> best;
    {
      std::lock_guard lock(mu_);
      size_t most = 0;
      for (auto& [key, held] : held_) {
        if (held.bytes <= most) continue;
        best = held.owner;
        most = held.bytes;
      }
    }
    // Locked outside the mutex: if this is the last owner, its destructor takes the mutex.
    return best.lock();
  }

 private:
  // Takes `copies` holders off a frame; the frame when it was the last (it no longer counts).
  SharedText DropHoldersLocked(const std::string* frame, size_t copies) {
    auto it = frames_.find(frame);
    if (it == frames_.end()) return nullptr;
    it->second.holders -= std::min(it->second.holders, copies);
    if (it->second.holders > 0) return nullptr;
    outbound_ -= std::min(outbound_, frame->size());
    SharedText text = std::move(it->second.text);
    frames_.erase(it);
    return text;
  }

  struct Held {
    std::weak_ptr<WsConnection> owner;
    // Every frame it holds, shared ones in full: what closing it would hand back at most.
    size_t bytes = 0;
    std::map<const std::string*, size_t> frames;  // the copies of each frame it holds
  };
  // A frame counted toward the total, kept alive while any connection holds it, so its
  // address names it until then.
  struct Frame {
    SharedText text;
    size_t holders = 0;
  };
  std::mutex mu_;
  std::condition_variable freed_;
  size_t inbound_ = 0;
  size_t outbound_ = 0;
  std::map<const WsConnection*, Held> held_;
  std::map<const std::string*, Frame> frames_;
};

MemoryBudget& Budget() {
  static MemoryBudget* budget = new MemoryBudget();  // never destroyed: connections may outlive statics
  return *budget;
}

// After a large message the freed memory is handed back to the system, not kept at its peak.
void ReturnMemoryAfter(size_t message_bytes) {
  if (message_bytes >= kTrimAfterBytes) platform::TrimHeap();
}

// A network thread. A handler that throws (out of memory, in practice) loses its own
// operation, whose connection then ends; the thread goes on with the others.
void RunNetwork(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      try {
        log::Error("WebSocket network error", {{"error", e.what()}});
      } catch (const std::exception&) {
      }
    }
  }
}

// A message that can come in floods (one per refused client): logged at most once per
// interval, with how many it stands for.
class Tally {
 public:
  // The count to log now, or 0 when this one is folded into a later line.
  uint64_t Add() {
    std::lock_guard lock(mu_);
    ++count_;
    auto now = Clock::now();
    if (logged_at_ != Clock::time_point{} && now - logged_at_ < std::chrono::seconds(1)) return 0;
    uint64_t n = count_;
    count_ = 0;
    logged_at_ = now;
    return n;
  }

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  Clock::time_point logged_at_{};
};

// Whether the client frames at the start of `bytes` (unread data of a connection, from a
// frame's start) include a close frame: its peer is leaving, whether or not the reader has
// got to it. A frame cut off by the end of `bytes` ends the look.
bool HoldsCloseFrame(const unsigned char* bytes, size_t size) {
  size_t at = 0;
  while (at + 2 <= size) {
    if ((bytes[at] & 0x0F) == 0x8) return true;
    uint64_t length = bytes[at + 1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (at + 4 > size) return false;
      length = (uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
      header = 4;
    } else if (length == 127) {
      if (at + 10 > size) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[at + 2 + i];
      header = 10;
    }
    if (bytes[at + 1] & 0x80) header += 4;  // the mask
    if (length > size) return false;
    at += header + static_cast<size_t>(length);
  }
  return false;
}

class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  // `admitted_at`: when its upgrade was admitted. Upgrades finish on several threads, so the
  // order they finish in is not the order clients came in; the eviction's "oldest" is the latter.
  WsConnection(std::shared_ptr<net::io_context> ioc, websocket::stream<beast::tcp_stream> ws, size_t max_message,
               size_t max_pending, Clock::time_point admitted_at)
      : ioc_(std::move(ioc)),
        ws_(std::move(ws)),
        max_message_(max_message),
        max_pending_(max_pending),
        accepted_at_(admitted_at),
        // A descriptor of our own on the same socket, so the listener can look at what has
        // arrived without racing the network threads, which may close theirs at any time.
        peek_fd_(::dup(beast::get_lowest_layer(ws_).socket().native_handle())) {}
  ~WsConnection() override {
    if (peek_fd_ >= 0) ::close(peek_fd_);
    Budget().ReleaseInbound(held_inbound_);
    Budget().ForgetOutbound(this);
  }

  // What the listener counts at the cap.
  enum class Presence { kSilent, kHeardFrom, kGone };
  // A connection has been heard from once any byte of a message arrived, read by its
  // reader or still waiting on the socket: a client whose first frame waits for a busy
  // reader is not a silent one. One that its peer closed is gone, whether or not its
  // reader has noticed yet, and holds no place: its stream ended or was reset, or a close
  // frame waits unread on it.
  Presence Look() {
    if (closed()) return Presence::kGone;
    bool heard = heard_.load(std::memory_order_relaxed);
    if (peek_fd_ < 0) return heard ? Presence::kHeardFrom : Presence::kSilent;
    pollfd p{peek_fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return Presence::kGone;
    unsigned char bytes[4096];
    ssize_t n = ::recv(peek_fd_, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // Unread bytes begin a frame unless the reader is in the middle of a message.
      if (!reading_.load(std::memory_order_relaxed) && HoldsCloseFrame(bytes, static_cast<size_t>(n))) {
        return Presence::kGone;
      }
      return Presence::kHeardFrom;
    }
    if (n == 0) return Presence::kGone;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return heard ? Presence::kHeardFrom : Presence::kSilent;
    }
    return Presence::kGone;
  }

  // Work in flight for this client: it is not closed to make room meanwhile.
  void HoldPlace(bool hold) override { holds_.fetch_add(hold ? 1 : -1, std::memory_order_relaxed); }
  bool held() const { return holds_.load(std::memory_order_relaxed) > 0; }

  // When the connection was upgraded, and when its last message arrived (none: 0).
  Clock::time_point accepted_at() const { return accepted_at_; }
  std::optional<Clock::time_point> last_frame_at() const {
    int64_t ticks = last_frame_ticks_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Called by the listener once its network threads have ended: closes the socket from
  // the stopping thread, which is now the only one touching it.
  void Abandon() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The wait holds this connection, and through it the context: it ends now, not in a
    // second that a stopped context would never reach.
    if (close_timer_) close_timer_->cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  Result<std::string> Read() override {
    // The previous message has been handled by now.
    if (held_inbound_ > 0) {
      Budget().ReleaseInbound(held_inbound_);
      ReturnMemoryAfter(held_inbound_);
      held_inbound_ = 0;
    }
    // The start of a message is read at once. A longer message first takes room for the
    // longest allowed from the inbound budget, so messages still being read count too:
    // many large messages at once are read a few at a time, the others' peers held back by
    // TCP, instead of every connection filling a buffer of its own.
    bool done = false;
    struct Reading {
      std::atomic<bool>& flag;
      ~Reading() { flag.store(false, std::memory_order_relaxed); }
    } reading{reading_};
    while (!done && read_buffer_.size() < kUnbudgetedReadBytes) {
      auto part = ReadOnNetwork(kUnbudgetedReadBytes - read_buffer_.size());
      if (!part.ok()) return part.error();
      done = *part;
    }
    if (!done) {
      Budget().AcquireInbound(max_message_);
      held_inbound_ = max_message_;
      auto rest = ReadOnNetwork(0);
      if (!rest.ok()) {
        Budget().ReleaseInbound(held_inbound_);
        held_inbound_ = 0;
        read_buffer_.clear();
        read_buffer_.shrink_to_fit();
        return rest.error();
      }
    }
    last_frame_ticks_.store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.clear();
    // The buffer is not kept at the size of the largest message.
    if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
    if (held_inbound_ > text.size()) {
      // The message is known now: the room it does not need goes back.
      Budget().ReleaseInbound(held_inbound_ - text.size());
      held_inbound_ = text.size();
    }
    return text;
  }

  Status WriteText(std::string frame) override {
    return WriteShared(std::make_shared<const std::string>(std::move(frame)));
  }

  Status WriteShared(SharedText frame) override {
    auto self = shared_from_this();
    // When the total is spent, the connection holding most unsent bytes (the one that
    // reads least) is closed, and its bytes make room; a frame that merely meets the limit
    // does not cost its own client the connection. A few rounds settle races with other
    // writers; after them the frame is let through, a bounded overshoot.
    constexpr int kEvictions = 4;
    bool force = false;
    for (int round = 0;; ++round) {
      std::shared_ptr<WsConnection> victim;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Error("websocket: close sent", Error::Kind::kClosed);
        // Its own cap: a client that does not read loses only its own connection.
        if (pending_bytes_ + frame->size() > max_pending_) {
          CloseLocked();
          return Error("websocket: peer is not reading; connection closed", Error::Kind::kClosed);
        }
        if (Budget().TryAcquireOutbound(self, frame, force || round >= kEvictions)) {
          pending_bytes_ += frame->size();
          net::post(ws_.get_executor(), [self, frame = std::move(frame)]() mutable {
            // Nothing is written once the connection closes, least of all beside a close.
            if (self->closing_) {
              self->Unqueued(frame);
              return;
            }
            self->queue_.push_back(std::move(frame));
            if (self->queue_.size() == 1) self->WriteNext();
          });
          return Status::Ok();
        }
        victim = Budget().LargestOutbound();
        if (victim == self) {
          CloseLocked();
          return Error("websocket: peer is not reading; connection closed", Error::Kind::kClosed);
        }
      }
      // The largest holder is already going away: its bytes are on their way back.
      if (!victim) {
        force = true;
        continue;
      }
      victim->Evict("the outbound memory budget is spent and this client reads least", false);
    }
  }

  // Closes the connection to make room for others; what it had queued stops counting.
  // With `polite` (and nothing being written) the client gets a close frame, 1013 "try
  // again later", so it learns why rather than meeting the end of the stream.
  void Evict(const char* why, bool polite) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      evicted_ = true;
      auto self = shared_from_this();
      net::post(ws_.get_executor(), [self, polite] {
        self->closing_ = true;
        if (!polite) {
          self->ShutdownSocket();
          return;
        }
        if (self->queue_.empty()) {
          self->SendTryAgainLater();
          return;
        }
        // A frame is being written: the close frame follows it (what was queued behind it
        // is dropped). The peer has it as long as it keeps reading; one that reads none of
        // it for a second is cut off.
        self->queue_.resize(1);
        self->close_after_write_ = true;
        self->close_timer_.emplace(self->ws_.get_executor());
        self->unsent_at_check_ = self->Unsent();
        self->WaitForProgress();
      });
    }
    Budget().ForgetOutbound(this);
    // Under a flood of clients this happens once per new client: logged once a second.
    static Tally* evictions = new Tally();  // never destroyed: connections may outlive statics
    if (uint64_t n = evictions->Add())
      log::Warn("Closed WebSocket connections to make room", {{"reason", why}, {"count", n}});
  }

  void Close() override {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

 private:
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      self->closing_ = true;
      self->ShutdownSocket();
    });
  }

  // On the connection's strand, with nothing being written: the close frame 1013 "try
  // again later", so an evicted client learns why rather than meeting the end of the stream.
  void SendTryAgainLater() {
    close_after_write_ = false;
    // A peer that does not answer the close is cut off after a second.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, "too many connections"),
                    [self](beast::error_code) { self->ShutdownSocket(); });
  }

  // The bytes the socket has not yet got the peer to take; -1 when unknown.
  int Unsent() {
    int unsent = -1;
    if (peek_fd_ < 0 || ::ioctl(peek_fd_, TIOCOUTQ, &unsent) != 0) return -1;
    return unsent;
  }

  // On the strand, while an evicted connection's last frame is written: each second in
  // which the peer took none of it ends the connection.
  void WaitForProgress() {
    close_timer_->expires_after(std::chrono::seconds(1));
    auto self = shared_from_this();
    close_timer_->async_wait([self](beast::error_code ec) {
      if (ec || !self->close_after_write_) return;
      int unsent = self->Unsent();
      if (unsent >= 0 && unsent != self->unsent_at_check_) {
        self->unsent_at_check_ = unsent;
        self->WaitForProgress();
        return;
      }
      self->ShutdownSocket();
    });
  }

  // On the connection's strand.
  void ShutdownSocket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Reads more of the current message into read_buffer_ on the network thread: up to
  // `limit` bytes, or with 0 the rest of the message. True once the message is complete.
  Result<bool> ReadOnNetwork(size_t limit) {
    auto promise = std::make_shared<std::promise<Result<bool>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("websocket: connection closed", Error::Kind::kClosed);
      auto self = shared_from_this();
      net::dispatch(ws_.get_executor(), [self, promise, limit] {
        auto done = [self, promise](beast::error_code ec, size_t bytes) {
          if (bytes > 0) {
            self->heard_.store(true, std::memory_order_relaxed);
            if (!ec && !self->ws_.is_message_done()) self->reading_.store(true, std::memory_order_relaxed);
          }
          if (ec) {
            promise->set_value(self->ClassifyReadError(ec));
          } else {
            promise->set_value(self->ws_.is_message_done());
          }
        };
        if (limit == 0) {
          self->ws_.async_read(self->read_buffer_, done);
        } else {
          self->ws_.async_read_some(self->read_buffer_, limit, done);
        }
      });
    }
    return future.get();
  }

  Error ClassifyReadError(const beast::error_code& ec) {
    // The end of a connection closed to make room is no peer's error.
    if (evicted_) return Error("websocket: closed to make room", Error::Kind::kClosed);
    if (ec == websocket::error::closed) {
      auto code = ws_.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
        return Error("websocket: close " + std::to_string(code), Error::Kind::kClosed);
      }
      std::string text = "websocket: close " + std::to_string(code);
      if (!ws_.reason().reason.empty())
        text += " (" + std::string(ws_.reason().reason.data(), ws_.reason().reason.size()) + ")";
      return Error(text, Error::Kind::kGeneric);
    }
    return Error(ec.message(), Error::Kind::kClosed);
  }

  // On the strand: a queued frame is written or dropped. Its memory is handed back to the
  // system once no other connection holds it either.
  void Unqueued(SharedText& frame) {
    const size_t size = frame->size();
    bool last;
    {
      std::lock_guard lock(mu_);
      pending_bytes_ -= std::min(pending_bytes_, size);
      last = Budget().ReleaseOutbound(this, frame.get());
    }
    frame.reset();
    if (last) ReturnMemoryAfter(size);
  }

  // On the strand: the frames not yet written are dropped.
  void DropQueue() {
    while (!queue_.empty()) {
      Unqueued(queue_.front());
      queue_.pop_front();
    }
  }

  void WriteNext() {
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(*queue_.front()), [self](beast::error_code ec, size_t) {
      self->Unqueued(self->queue_.front());
      self->queue_.pop_front();
      if (ec) {
        if (ec != net::error::operation_aborted) log::Warn("Failed to send message", {{"error", ec.message()}});
        self->DropQueue();
        self->close_after_write_ = false;
        self->Close();
        return;
      }
      if (self->close_after_write_) {
        self->DropQueue();
        self->SendTryAgainLater();
        return;
      }
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  // Sockets must not outlive the context they are registered with.
  std::shared_ptr<net::io_context> ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  // Filled on the network thread while the reader waits for it; touched by the reader
  // otherwise (one reader at a time).
  beast::flat_buffer read_buffer_;
  std::deque<SharedText> queue_;    // touched only on the connection's strand
  bool closing_ = false;            // on the strand too: the close has begun
  bool close_after_write_ = false;  // on the strand: evicted, the close frame follows the write
  // On the strand: how long an evicted peer has to read the frame being written.
  std::optional<net::steady_timer> close_timer_;
  const size_t max_message_;
  const size_t max_pending_;

  // Inbound budget held by the reader: the room taken for a long message being read, then
  // the last message read until the next Read.
  size_t held_inbound_ = 0;

  std::mutex mu_;
  bool closed_ = false;
  size_t pending_bytes_ = 0;

  const Clock::time_point accepted_at_;
  const int peek_fd_;
  std::atomic<bool> heard_{false};            // some bytes of a message have come in
  std::atomic<int64_t> last_frame_ticks_{0};  // steady-clock ticks of the last message; 0 none
  std::atomic<bool> evicted_{false};
  std::atomic<bool> reading_{false};  // part of a message is read, the rest not yet
  std::atomic<int> holds_{0};         // work in flight (HoldPlace)
  int unsent_at_check_ = -1;          // on the strand: the socket's unsent bytes at the last look
};

class BeastListener;

// Reads the HTTP upgrade request, checks it, and completes the WebSocket handshake.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(tcp::socket socket, BeastListener* listener) : stream_(std::move(socket)), listener_(listener) {}
  void Run();
  void Abandon() {
    if (admit_timer_) admit_timer_->cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void OnRequest(beast::error_code ec);
  // Admits the upgrade, or waits for room to come free (a few milliseconds at a time, up
  // to admit_wait), then refuses it with HTTP 503.
  void TryAdmit();
  void Upgrade();
  // Answers with `status` and closes; `log` false when the caller logs it itself.
  void Refuse(http::status status, const std::string& reason, bool log = true);

  beast::tcp_stream stream_;
  BeastListener* listener_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  std::optional<net::steady_timer> admit_timer_;
  std::optional<Clock::time_point> admit_until_;
};

class BeastListener : public Listener {
 public:
  BeastListener(ListenerOptions options, ConnectionHandler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        ioc_(std::make_shared<net::io_context>(2)),
        work_(net::make_work_guard(*ioc_)),
        acceptor_(net::make_strand(*ioc_)) {}

  ~BeastListener() override { Stop(); }

  Status Open() {
    beast::error_code ec;
    auto address = net::ip::make_address(options_.host, ec);
    if (ec) {
      // Names such as "localhost" go through the resolver.
      tcp::resolver resolver(*ioc_);
      auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
      if (ec || results.empty()) return Errorf("listen tcp {}:{}: {}", options_.host, options_.port, ec.message());
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp {}:{}: {}", options_.host, options_.port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([ioc = ioc_] { RunNetwork(*ioc); });
    return Status::Ok();
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Stop the network threads first; then this thread alone closes every socket and runs
    // the completions that the closing produces, so readers waiting on a message return.
    ioc_->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
    std::list<std::weak_ptr<WsConnection>> connections;
    std::list<std::weak_ptr<Handshake>> handshakes;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
      handshakes.swap(handshakes_);
    }
    for (auto& weak : handshakes) {
      if (auto h = weak.lock()) h->Abandon();
    }
    for (auto& weak : connections) {
      if (auto c = weak.lock()) c->Abandon();
    }
    work_.reset();
    ioc_->restart();
    while (ioc_->poll() > 0) {
    }
  }

  const ListenerOptions& options() const { return options_; }
  const std::shared_ptr<net::io_context>& ioc() const { return ioc_; }

  void Track(const std::shared_ptr<Handshake>& handshake) {
    std::lock_guard lock(mu_);
    handshakes_.remove_if([](const std::weak_ptr<Handshake>& w) { return w.expired(); });
    handshakes_.push_back(handshake);
  }

  // Whether one more upgrade may go ahead: at the cap a connection is closed to make room,
  // first one that has sent nothing since its upgrade (the oldest of those), else the one
  // idle longest, so idle or stray sockets never lock a live user out; one with work in
  // flight is never chosen. When even that cannot help (every slot still upgrading or
  // holding its place, or closed connections not yet gone) the request waits for room
  // (the caller asks again). An admitted upgrade ends in Accepted or UpgradeFailed.
  bool Admit() {
    std::shared_ptr<WsConnection> victim;
    {
      std::lock_guard lock(mu_);
      connections_.remove_if([](const std::weak_ptr<WsConnection>& w) { return w.expired(); });
      // Closed connections still hold their reader until it has wound down: their number
      // is bounded too, so the threads behind them are.
      if (connections_.size() + upgrading_ >= 2 * options_.max_connections) return false;
      size_t live = upgrading_;
      std::optional<Clock::time_point> silent_since, idle_since;
      std::shared_ptr<WsConnection> silent, idle;
      for (const auto& weak : connections_) {
        auto c = weak.lock();
        if (!c) continue;
        auto presence = c->Look();
        if (presence == WsConnection::Presence::kGone) continue;
        ++live;
        if (c->held()) continue;
        if (presence == WsConnection::Presence::kHeardFrom) {
          // Heard from but not read yet: it spoke just now.
          auto last = c->last_frame_at().value_or(Clock::now());
          if (!idle_since || last < *idle_since) {
            idle_since = last;
            idle = c;
          }
        } else if (!silent_since || c->accepted_at() < *silent_since) {
          silent_since = c->accepted_at();
          silent = c;
        }
      }
      if (live >= options_.max_connections) {
        victim = silent ? silent : idle;
        if (!victim) return false;
      }
      ++upgrading_;
    }
    if (victim) {
      victim->Evict(victim->Look() == WsConnection::Presence::kHeardFrom
                        ? "too many connections; this one was idle longest"
                        : "too many connections; this one has sent nothing since it opened",
                    true);
    }
    return true;
  }

  void UpgradeFailed() {
    std::lock_guard lock(mu_);
    if (upgrading_ > 0) --upgrading_;
  }

  // Refusals at the cap, for the throttled log line.
  Tally& refusals() { return refusals_; }

  void Accepted(std::shared_ptr<WsConnection> connection) {
    {
      std::lock_guard lock(mu_);
      if (upgrading_ > 0) --upgrading_;
      if (stopped_) {
        connection->Close();
        return;
      }
      connections_.remove_if([](const std::weak_ptr<WsConnection>& w) { return w.expired(); });
      connections_.push_back(connection);
    }
    handler_(std::move(connection));
  }

  bool OriginAllowed(std::string_view origin) const {
    return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
           options_.allowed_origins.end();
  }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(*ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        // Out of descriptors and similar: keep accepting, since the failure is per
        // connection, but after a pause, or the loop would spin and flood the log.
        AcceptLater(ec);
        return;
      }
      accept_backoff_ = std::chrono::milliseconds(0);
      auto handshake = std::make_shared<Handshake>(std::move(socket), this);
      Track(handshake);
      handshake->Run();
      Accept();
    });
  }

  // Runs on the acceptor's strand. The pause starts at 50 ms and doubles up to a second
  // while errors go on; the error is logged at most once per interval, with its count.
  void AcceptLater(const beast::error_code& ec) {
    using std::chrono::milliseconds;
    accept_backoff_ =
        accept_backoff_.count() == 0 ? milliseconds(50) : std::min(accept_backoff_ * 2, milliseconds(1000));
    ++accept_errors_;
    auto now = std::chrono::steady_clock::now();
    if (accept_errors_logged_at_ == std::chrono::steady_clock::time_point{} ||
        now - accept_errors_logged_at_ >= std::chrono::seconds(5)) {
      log::Error("WebSocket server error", {{"error", ec.message()}, {"count", accept_errors_}});
      accept_errors_ = 0;
      accept_errors_logged_at_ = now;
    }
    accept_timer_.expires_after(accept_backoff_);
    accept_timer_.async_wait([this](beast::error_code wait_ec) {
      if (wait_ec || !acceptor_.is_open()) return;
      Accept();
    });
  }

  ListenerOptions options_;
  ConnectionHandler handler_;
  std::shared_ptr<net::io_context> ioc_;
  // Keeps run() from returning while the listener is idle.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_timer_{acceptor_.get_executor()};
  std::chrono::milliseconds accept_backoff_{0};
  uint64_t accept_errors_ = 0;
  std::chrono::steady_clock::time_point accept_errors_logged_at_{};
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<std::weak_ptr<WsConnection>> connections_;
  std::list<std::weak_ptr<Handshake>> handshakes_;
  size_t upgrading_ = 0;  // admitted, handshake not yet finished
  Tally refusals_;
};

void Handshake::Run() {
  parser_.header_limit(16 * 1024);
  // A connection that never sends its request would hold a descriptor for good.
  stream_.expires_after(listener_->options().handshake_timeout);
  auto self = shared_from_this();
  http::async_read(stream_, buffer_, parser_, [self](beast::error_code ec, size_t) { self->OnRequest(ec); });
}

void Handshake::Refuse(http::status status, const std::string& reason, bool log) {
  if (log) log::Error("WebSocket upgrade failed", {{"error", reason}});
  response_.version(11);
  response_.result(status);
  response_.set(http::field::content_type, "text/plain; charset=utf-8");
  response_.set(http::field::connection, "close");
  response_.body() = std::string(http::obsolete_reason(status)) + "\n";
  response_.prepare_payload();
  auto self = shared_from_this();
  http::async_write(stream_, response_, [self](beast::error_code, size_t) {
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void Handshake::OnRequest(beast::error_code ec) {
  if (ec) return;  // the peer went away or sent no HTTP; nothing to answer
  const auto& req = parser_.get();
  if (!websocket::is_upgrade(req)) {
    Refuse(http::status::bad_request,
           "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
           "header");
    return;
  }
  auto origin = req.find(http::field::origin);
  if (origin != req.end() && !listener_->OriginAllowed(origin->value())) {
    Refuse(http::status::forbidden, "websocket: request origin not allowed by Upgrader.CheckOrigin");
    return;
  }
  TryAdmit();
}

void Handshake::TryAdmit() {
  if (listener_->Admit()) {
    Upgrade();
    return;
  }
  const auto now = Clock::now();
  if (!admit_until_) admit_until_ = now + listener_->options().admit_wait;
  if (now >= *admit_until_) {
    if (uint64_t n = listener_->refusals().Add()) {
      log::Warn("WebSocket upgrades refused: too many connections", {{"count", n}});
    }
    Refuse(http::status::service_unavailable, "websocket: too many connections", false);
    return;
  }
  if (!admit_timer_) admit_timer_.emplace(stream_.get_executor());
  admit_timer_->expires_after(std::chrono::milliseconds(10));
  auto self = shared_from_this();
  admit_timer_->async_wait([self](beast::error_code ec) {
    if (!ec) self->TryAdmit();
  });
}

void Handshake::Upgrade() {
  const auto& req = parser_.get();
  const auto admitted_at = Clock::now();
  stream_.expires_never();
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream_));
  ws->set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws->read_message_max(listener_->options().max_message_bytes);
  ws->write_buffer_bytes(4096);
  ws->auto_fragment(false);
  BeastListener* listener = listener_;
  auto self = shared_from_this();
  ws->async_accept(req, [ws, listener, self, admitted_at](beast::error_code accept_ec) {
    if (accept_ec) {
      listener->UpgradeFailed();
      log::Error("WebSocket upgrade failed", {{"error", accept_ec.message()}});
      return;
    }
    listener->Accepted(std::make_shared<WsConnection>(listener->ioc(), std::move(*ws),
                                                      listener->options().max_message_bytes,
                                                      listener->options().max_pending_write_bytes, admitted_at));
  });
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(const ListenerOptions& options, ConnectionHandler on_connection) {
  auto listener = std::make_unique<BeastListener>(options, std::move(on_connection));
  if (auto st = listener->Open(); !st.ok()) return st.error();
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace velarion::ws
