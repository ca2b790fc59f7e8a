#pragma once
// A Stream double for link tests without sockets, in the manner of Boost.Beast's test
// stream: the test feeds the peer's bytes, hands them out in chosen splits, fails the Nth
// read or write, closes the peer's side, and reads back what the link wrote. A responder
// may answer each written line, as a peer would.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/stream.h"

namespace velarion::net::testing {

class ScriptedStream : public Stream {
 public:
  // The state a test keeps after handing the stream to a link.
  struct Script {
    std::mutex mu;
    std::condition_variable cv;
    std::string inbound;                   // the peer's bytes not yet read
    bool peer_closed = false;              // after `inbound` is read, reads see the end
    std::string written;                   // every byte the link wrote
    size_t read_size = SIZE_MAX;           // at most this many bytes per read
    size_t write_size = SIZE_MAX;          // at most this many bytes taken per write
    std::atomic<int> reads{0}, writes{0};  // calls so far
    int fail_read = 0, fail_write = 0;     // the call (1-based) that fails; 0 none
    Error failure{"connection reset by peer"};
    bool shut = false;
    // Called with each complete line written (without its line feed); what it returns is
    // fed to the link.
    std::function<std::string(const std::string& line)> respond;
    size_t scanned = 0;  // of `written`, already given to `respond`
    // Lines on their way: each reaches `inbound` only when a read would otherwise wait, so
    // a look at what already waits never sees them. With `replies_in_transit` the
    // responder's answers travel this way too: a peer with latency, asked with no pause
    // between requests, as seen at the worst moment every time.
    std::deque<std::string> transit;
    bool replies_in_transit = false;

    // Puts one line (its line feed added) on its way.
    void Send(const std::string& line) {
      {
        std::lock_guard lock(mu);
        transit.push_back(line + "\n");
      }
      cv.notify_all();
    }

    void Feed(const std::string& bytes) {
      {
        std::lock_guard lock(mu);
        inbound += bytes;
      }
      cv.notify_all();
    }
    void ClosePeer() {
      {
        std::lock_guard lock(mu);
        peer_closed = true;
      }
      cv.notify_all();
    }
    std::string Written() {
      std::lock_guard lock(mu);
      return written;
    }
  };

  explicit ScriptedStream(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  Result<size_t> Read(const ContextPtr& ctx, char* data, size_t size, Clock::time_point deadline) override {
    std::unique_lock lock(s_->mu);
    if (++s_->reads == s_->fail_read) return s_->failure;
    for (;;) {
      if (s_->shut) return Error("use of closed network connection", Error::Kind::kClosed);
      if (s_->inbound.empty() && !s_->transit.empty()) {
        s_->inbound = std::move(s_->transit.front());
        s_->transit.pop_front();
      }
      if (!s_->inbound.empty()) return Take(data, size);
      if (s_->peer_closed) return size_t{0};
      if (ctx && ctx->Done()) return *ctx->Err();
      if (Clock::now() >= deadline) return Error("i/o timeout", Error::Kind::kDeadline);
      // Short slices, so a context that ends is seen without a callback.
      s_->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
    }
  }

  Result<size_t> Write(const ContextPtr& ctx, const char* data, size_t size, Clock::time_point deadline) override {
    std::string reply;
    size_t n;
    {
      std::lock_guard lock(s_->mu);
      bool in_transit = s_->replies_in_transit;
      if (++s_->writes == s_->fail_write) return s_->failure;
      if (s_->shut) return Error("use of closed network connection", Error::Kind::kClosed);
      if (ctx && ctx->Done()) return *ctx->Err();
      if (Clock::now() >= deadline) return Error("i/o timeout", Error::Kind::kDeadline);
      n = std::min(size, s_->write_size);
      s_->written.append(data, n);
      size_t nl;
      while (s_->respond && (nl = s_->written.find('\n', s_->scanned)) != std::string::npos) {
        reply += s_->respond(s_->written.substr(s_->scanned, nl - s_->scanned));
        s_->scanned = nl + 1;
      }
      for (size_t at = 0; in_transit && at < reply.size();) {
        size_t end = reply.find('\n', at);
        end = end == std::string::npos ? reply.size() : end + 1;
        s_->transit.push_back(reply.substr(at, end - at));
        at = end;
      }
      if (in_transit) reply.clear();
    }
    if (!reply.empty()) s_->Feed(reply);
    s_->cv.notify_all();
    return n;
  }

  Result<size_t> ReadWaiting(char* data, size_t size) override {
    std::lock_guard lock(s_->mu);
    if (!s_->inbound.empty()) return Take(data, size);
    if (s_->peer_closed || s_->shut) return Error("connection closed", Error::Kind::kClosed);
    return size_t{0};
  }

  void Shutdown() override {
    {
      std::lock_guard lock(s_->mu);
      s_->shut = true;
    }
    s_->cv.notify_all();
  }

 private:
  size_t Take(char* data, size_t size) {
    size_t n = std::min({size, s_->read_size, s_->inbound.size()});
    std::memcpy(data, s_->inbound.data(), n);
    s_->inbound.erase(0, n);
    return n;
  }

  std::shared_ptr<Script> s_;
};

}  // namespace velarion::net::testing
