/*
 * Turns the bytes of an HTTP body into server-sent events on a detached thread. ReadEvents cuts
 * what it reads into lines, EventBuilder gathers them until a blank line, and Deliver puts the
 * finished event on the bounded channel that ParseSSE returned. A full channel therefore holds
 * back reading from the body. A failed delivery travels back as false through Flush and Line and
 * ends the loop, after which the task closes the body and then the channel.
 */
#include "providers/sse.h"

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

namespace velarion::providers {
namespace {

std::atomic<size_t> g_stream_tasks{0};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The line-level state of one stream: the current event name and its pending data lines.
class EventBuilder {
 public:
  EventBuilder(SSEChannel& out, const ContextPtr& ctx) : out_(out), ctx_(ctx) {}

  // False once the receiver has gone; the reader then stops.
  bool Line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      bool ok = Flush();
      // The name goes even when there was no data, so "event: error", a blank line and "data: x"
      // yield an event without a name.
      name_.clear();
      return ok;
    }
    if (line.front() == ':') return true;
    if (line.substr(0, 6) == "event:") {
      name_ = std::string(TrimSpace(line.substr(6)));
    } else if (line.substr(0, 6) == "data: ") {
      // Only one space after the colon is dropped: "data:  x" keeps " x".
      data_.emplace_back(line.substr(6));
    } else if (line.substr(0, 5) == "data:") {
      data_.emplace_back(line.substr(5));
    }
    return true;
  }

  // Emits the pending event, if any.
  bool Flush() {
    if (data_.empty()) return true;
    SSEEvent ev{name_, data_.front()};
    for (size_t i = 1; i < data_.size(); ++i) ev.data.append("\n").append(data_[i]);
    data_.clear();
    return Deliver(out_, std::move(ev), ctx_);
  }

 private:
  SSEChannel& out_;
  const ContextPtr& ctx_;
  std::string name_;
  std::vector<std::string> data_;
};

void ReadEvents(ByteStream& body, SSEChannel& out, const ContextPtr& ctx) {
  EventBuilder builder(out, ctx);
  std::string buffer;
  buffer.reserve(kSSEInitialBuffer);
  std::vector<char> chunk(kSSEInitialBuffer);
  for (;;) {
    size_t n = body.Read(chunk.data(), chunk.size());
    if (n == 0) {
      // The body ended: a last line without its "\n" still counts.
      if (!buffer.empty() && !builder.Line(buffer)) return;
      break;
    }
    // What is left from the last round holds no "\n", so the search starts at the new bytes and a
    // long line is not scanned again on each read.
    size_t scanned = buffer.size();
    buffer.append(chunk.data(), n);
    size_t start = 0;
    bool too_long = false;
    for (size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = start) {
      if (nl - start + 1 > kSSEMaxLine) {
        too_long = true;
        break;
      }
      if (!builder.Line(std::string_view(buffer).substr(start, nl - start))) return;
      start = nl + 1;
    }
    // A rest of 1048576 bytes still without its "\n" is already one byte too long; stopping here
    // keeps the buffer from growing without bound.
    if (too_long || buffer.size() - start >= kSSEMaxLine) break;
    buffer.erase(0, start);
  }
  // Reached when the body ends or a line is too long, but not after a failed delivery.
  builder.Flush();
}

}  // namespace

std::shared_ptr<SSEChannel> ParseSSE(std::shared_ptr<ByteStream> body, ContextPtr ctx) {
  auto out = std::make_shared<SSEChannel>(kSSEChannelCapacity);
  StartStreamTask([body = std::move(body), ctx = std::move(ctx), out] {
    ReadEvents(*body, *out, ctx);
    // The body first: whoever sees the channel end may rely on the transfer being released.
    body->Close();
    out->Close();
  });
  return out;
}

std::string ExtractErrorMessage(const Json& object) {
  if (const Json* m = Find(object, "message"); m && m->is_string() && !m->get<std::string>().empty()) {
    return m->get<std::string>();
  }
  if (const Json* e = Find(object, "error"); e && e->is_object()) {
    if (const Json* m = Find(*e, "message"); m && m->is_string() && !m->get<std::string>().empty()) {
      return m->get<std::string>();
    }
  }
  return WriteJson(object);
}

void StartStreamTask(std::function<void()> fn) {
  // Counted before the thread exists, so a caller that checks right after this returns already
  // sees the task.
  ++g_stream_tasks;
  std::thread([fn = std::move(fn)] {
    fn();
    --g_stream_tasks;
  }).detach();
}

size_t RunningStreamTasks() { return g_stream_tasks.load(); }

}  // namespace velarion::providers
