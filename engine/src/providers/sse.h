#pragma once
// The server-sent-events reader that every streaming provider sits on, the error text
// of a provider's JSON error object, and the plumbing the stream tasks share.
//
// A stream runs as a pipeline: HTTP body -> SSE reader task -> parser task -> consumer.
// Each stage stops when the stage after it goes away: it sends with Deliver(), which
// gives up when the downstream channel is closed (or, once the context is done and the
// channel is full, at once), and on its way out closes what feeds it. So a consumer that
// leaves, a cancelled context or an ended body all unwind the whole pipeline, and no
// task can wait forever.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/context.h"
#include "common/json.h"
#include "providers/http.h"

namespace velarion::providers {

struct SSEEvent {
  std::string event;  // the event name; empty when the event had none
  std::string data;   // the data lines joined with "\n"
};
using SSEChannel = Channel<SSEEvent>;

inline constexpr size_t kSSEChannelCapacity = 32;
inline constexpr size_t kSSEInitialBuffer = 64 * 1024;
// A line and its "\n" must fit in this many bytes; a longer line ends the stream.
inline constexpr size_t kSSEMaxLine = 1024 * 1024;

// Starts the reader task over `body` and returns at once its channel of events. The
// channel closes when the body ends, fails or is closed, when a line is too long, or when
// the receiver closes the channel; the pending event is delivered first where the
// receiver is still there. Read errors are not passed on. The task closes the body
// before the channel.
std::shared_ptr<SSEChannel> ParseSSE(std::shared_ptr<ByteStream> body, ContextPtr ctx);

// The error text of a decoded JSON error object: its "message" when that is a non-empty
// text, else the "message" of its "error" object, else the whole object as compact JSON.
std::string ExtractErrorMessage(const Json& object);

// Sends `item`, waiting while the channel is full. False when the receiver has closed the
// channel; once `ctx` is done it stops waiting and delivers only if there is room, so a
// last event (a message end) still reaches a receiver that is reading.
template <typename T>
bool Deliver(Channel<T>& channel, T item, const ContextPtr& ctx) {
  if (channel.Send(item, ctx)) return true;
  return channel.TrySend(std::move(item));
}

// How often a parser waiting on a quiet stream looks whether its consumer has gone.
inline constexpr std::chrono::milliseconds kConsumerCheckInterval{100};

// The next event of `in`, or nullopt once `in` has ended or the consumer has closed
// `out`. Channels have no close notification, so the wait wakes up now and then to look:
// without that, a parser idling on a server that holds the stream open would never learn
// that nobody reads its output.
template <typename T>
std::optional<SSEEvent> NextSSEEvent(SSEChannel& in, const Channel<T>& out) {
  for (;;) {
    if (out.Closed()) return std::nullopt;
    if (auto ev = in.TryRecv()) return ev;
    if (in.Closed()) return in.TryRecv();
    auto [tick, cancel] = Context::WithTimeout(Context::Background(), kConsumerCheckInterval);
    auto ev = in.Recv(tick);
    cancel();
    if (ev) return ev;
  }
}

// Runs `fn` as a detached stream task, counted by RunningStreamTasks(). Every object the
// task uses must be owned by the task (shared pointers, copies).
void StartStreamTask(std::function<void()> fn);

// Stream tasks (SSE readers, parsers) still running in this process; tests use it to
// prove that every stage of a stream has ended.
size_t RunningStreamTasks();

}  // namespace velarion::providers
