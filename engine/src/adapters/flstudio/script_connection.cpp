/*
 * Sends commands as SysEx messages and hands each caller the reply that carries its request id. A
 * sender registers a slot in the shared state, transmits, then sleeps on a condition variable; the
 * input thread decodes incoming messages, joins chunked ones and fills the matching slot. Replies,
 * the end of the caller's context, the timeout and a disconnect all end that wait. One mutex
 * guards the slots and the id counter, and a slot must be registered before its request is sent.
 */
#include "adapters/flstudio/script_connection.h"

#include <fmt/format.h>

#include "adapters/flstudio/commands.h"
#include "adapters/flstudio/sysex_codec.h"
#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

// What a waiting request receives: the reply object, or why there will be none.
struct Delivery {
  // At most one of the two is set; the waiter tests `error` first and reads `reply` only when it
  // is empty.
  std::optional<Json> reply;
  std::optional<Error> error;
};

// Owned jointly by the sender and the `pending` map, so the sender can still read its slot after
// the map entry is erased.
struct PendingRequest {
  std::optional<Delivery> delivery;  // one slot; later deliveries are dropped
  bool chunked = false;
  // Taken from the first chunk; the counts in later chunks must be numbers but are not compared
  // with it.
  int64_t total = 0;
  size_t bytes = 0;
  // Keyed by chunk index, so iterating yields the text in order whatever the order of arrival.
  std::map<int64_t, std::string> chunks;
};

Error ReassemblyFailed() { return Error("chunked response reassembly failed"); }

}  // namespace

struct ScriptConnection::State {
  ScriptOptions options;
  std::shared_ptr<log::Logger> logger;

  std::mutex mu;  // guards everything below
  // Shared by all waiting requests, hence notify_all: notify_one could wake a sender whose own
  // slot is still empty.
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;

  // Fills the slot unless it is taken. Called with `mu` held.
  void Deliver(PendingRequest& p, Delivery d) {
    // The first outcome wins: a reply already stored is not overwritten when a disconnect fails
    // everything a moment later.
    if (p.delivery) return;
    p.delivery = std::move(d);
    cv.notify_all();
  }

  // The precise reason goes to the log only; the waiter gets the general reassembly error. Called
  // with `mu` held, as it fills the slot.
  void Refuse(PendingRequest& p, const std::string& id, const std::string& why) {
    logger->Warn("chunked reply refused", {{"id", id}, {"error", why}});
    Deliver(p, Delivery{std::nullopt, ReassemblyFailed()});
  }

  // Runs on the input thread for every completed message.
  void OnMessage(const Bytes& bytes) {
    // Keeps a parsing or allocation exception from escaping into the input thread that made the
    // callback.
    try {
      Handle(bytes);
    } catch (const std::exception& e) {
      logger->Error("SysEx reply handling failed", {{"error", e.what()}});
    }
  }

  void Handle(const Bytes& bytes) {
    // Decoding needs no shared state, so it happens before `mu` is taken and does not hold up
    // senders.
    auto decoded = SysExCodec::DecodeSysEx(bytes);
    if (!decoded.ok()) {
      logger->Warn("dropped SysEx message", {{"bytes", bytes.size()}, {"error", decoded.error()}});
      return;
    }
    const Json& msg = *decoded;
    const Json* id_value = Find(msg, "id");
    if (!id_value || !id_value->is_string() || id_value->get_ref<const std::string&>().empty()) {
      logger->Warn("dropped SysEx message", {{"bytes", bytes.size()}, {"error", "no request id"}});
      return;
    }
    const std::string& id = id_value->get_ref<const std::string&>();

    std::lock_guard lock(mu);
    auto it = pending.find(id);
    // Normal after a timeout or cancellation: the sender erased its entry, and the late reply has
    // nobody to go to.
    if (it == pending.end()) {
      logger->Debug("dropped reply for a request that is no longer waiting", {{"id", id}});
      return;
    }
    PendingRequest& p = *it->second;
    const Json* c = Find(msg, "_c");
    if (!c) {
      Deliver(p, Delivery{msg, std::nullopt});
      return;
    }
    auto index = NumberOf(*c);
    const Json* t = Find(msg, "_t");
    auto total = t ? NumberOf(*t) : std::nullopt;
    if (!index || !total) return Refuse(p, id, "chunk index or count is not a number");
    std::string data = GetString(msg, "_d");
    if (!p.chunked) {
      p.chunked = true;
      p.total = TruncToInt64(*total);
      if (p.total < 1 || p.total > options.max_chunks) {
        return Refuse(p, id, fmt::format("chunk count {} outside 1..{}", p.total, options.max_chunks));
      }
    }
    int64_t i = TruncToInt64(*index);
    if (i < 0 || i >= p.total) return Refuse(p, id, fmt::format("chunk index {} outside 0..{}", i, p.total - 1));
    // A repeated chunk replaces the earlier one, so its old size is taken off first. If chunk 0
    // comes with 10 bytes and again with 12, the count goes 10, 0, 12 rather than 22.
    if (auto old = p.chunks.find(i); old != p.chunks.end()) p.bytes -= old->second.size();
    p.bytes += data.size();
    if (p.bytes > options.max_reply_bytes) {
      return Refuse(p, id, fmt::format("reply larger than {} bytes", options.max_reply_bytes));
    }
    p.chunks[i] = std::move(data);
    // Indexes are unique and within 0..total-1, so an equal size means no gaps. With a total of 3,
    // chunks 2 and 0 give size 2 and wait; chunk 1 completes the set.
    if (static_cast<int64_t>(p.chunks.size()) < p.total) return;
    std::string joined;
    joined.reserve(p.bytes);
    for (const auto& [k, text] : p.chunks) joined += text;
    p.chunks.clear();
    auto whole = ParseJson(joined);
    if (!whole.ok() || !whole->is_object()) {
      return Refuse(p, id, whole.ok() ? "joined reply is not a JSON object" : whole.error().text());
    }
    Deliver(p, Delivery{std::move(*whole), std::nullopt});
  }

  // Entries stay in the map here; each woken sender erases its own.
  void FailAll(const Error& why) {
    std::lock_guard lock(mu);
    for (auto& [id, p] : pending) Deliver(*p, Delivery{std::nullopt, why});
  }
};

ScriptConnection::ScriptConnection(std::shared_ptr<Connection> conn, ScriptOptions options,
                                   std::shared_ptr<log::Logger> logger)
    : conn_(std::move(conn)), state_(std::make_shared<State>()) {
  state_->options = options;
  state_->logger = logger ? std::move(logger) : log::Component("flstudio.midi");
}

// Detaches the callback but does not close the connection, which is shared with whoever else holds
// it.
ScriptConnection::~ScriptConnection() { conn_->SetCallback(nullptr); }

Status ScriptConnection::Connect(const ContextPtr& ctx) {
  if (Status st = conn_->Open(ctx); !st.ok()) return st;
  // A weak pointer, so the callback does not keep the state alive; once locked, the state lasts
  // until that message is handled.
  std::weak_ptr<State> weak = state_;
  conn_->SetCallback([weak](Bytes bytes) {
    if (auto state = weak.lock()) state->OnMessage(bytes);
  });
  return Status::Ok();
}

void ScriptConnection::Disconnect() {
  (void)conn_->Close();
  // Comes after the close and wakes every sender still waiting, instead of leaving each to its
  // timeout.
  state_->FailAll(Error("MIDI connection closed", Error::Kind::kClosed));
}

bool ScriptConnection::IsConnected() { return conn_->IsOpen(); }

Result<Json> ScriptConnection::SendCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                           Clock::duration timeout) {
  if (!conn_->IsOpen()) return Error("MIDI connection not open");
  // A caller that gave up (its time spent on an earlier read) sends nothing: a change sent
  // then would be carried out after the call had answered.
  if (auto err = ctx->Err()) return *err;
  if (timeout <= Clock::duration::zero()) timeout = state_->options.default_timeout;

  auto pending = std::make_shared<PendingRequest>();
  std::string id;
  {
    std::lock_guard lock(state_->mu);
    id = fmt::format("{:08x}", ++state_->next_id);
    // Registered before sending, because the reply can arrive on the input thread before SendSysEx
    // returns.
    state_->pending[id] = pending;
  }
  // For exits before the wait; without it the entry would stay in the map for good.
  auto forget = [&] {
    std::lock_guard lock(state_->mu);
    state_->pending.erase(id);
  };

  Json request = {{"type", command}, {"id", id}, {"params", params.is_null() ? Json::object() : params}};
  auto frame = SysExCodec::EncodeSysEx(request);
  if (!frame.ok()) {
    forget();
    return frame.error();
  }
  if (Status st = conn_->SendSysEx(ctx, *frame); !st.ok()) {
    forget();
    return Wrapf(st.error(), "send SysEx");
  }

  // The clock starts once the send has returned, so time spent sending does not shorten the reply
  // wait.
  auto until = Clock::now() + timeout;
  std::optional<Delivery> got;
  {
    // Registered before taking the lock: it runs at once when the context is already done.
    std::shared_ptr<State> state = state_;
    // Taking `mu` before notifying closes the gap between the waiter's check of the context and
    // its going to sleep, where a wake-up would be lost.
    OnDoneGuard wake(ctx, [state] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return pending->delivery.has_value() || ctx->Done(); });
    // Taken and erased under one lock, so no delivery can slip in between. A reply that arrived
    // just as the context ended is still returned.
    got = std::move(pending->delivery);
    state_->pending.erase(id);
  }

  // A change that went out and got no telling reply may have been carried out.
  const bool changes = !OnlyReads(command);
  auto unknown = [&](const std::string& cause) {
    return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(command), cause);
  };
  if (!got) {
    Error err = ctx->Err() ? Wrapf(*ctx->Err(), "waiting for response to {} (id={})", command, id)
                           : Errorf("timed out waiting for response to {} (id={}, timeout={})", command, id,
                                    FormatDuration(timeout));
    return changes ? unknown(err.text()) : err;
  }
  if (got->error) return changes ? unknown(got->error->text()) : *got->error;
  const Json& reply = *got->reply;
  // The script answers every request with a status: a reply without one tells nothing.
  if (const Json* status = Find(reply, "status"); !status || !status->is_string()) {
    if (changes) return unknown("FL Studio script answered without a status");
    return Errorf("FL Studio script answered {} without a status", Quote(command));
  }
  // An explicit refusal is a telling reply, so even a changing command gets a plain error here,
  // not an unknown outcome.
  if (GetString(reply, "status") == "error") {
    std::string message = "unknown error";
    const Json* result = Find(reply, "result");
    if (const Json* e = Find(reply, "error"); e && e->is_string()) {
      message = e->get<std::string>();
    } else if (const Json* inner = result ? Find(*result, "error") : nullptr; inner && inner->is_string()) {
      message = inner->get<std::string>();
    }
    return Errorf("FL Studio script error: {}", message);
  }
  // The reply's own keys (its id, its status) are no result.
  if (const Json* result = Find(reply, "result")) {
    if (result->is_object()) return *result;
    return Json{{"result", *result}};
  }
  // A success without a "result" yields an empty object, so callers always receive an object.
  return Json::object();
}

}  // namespace velarion::adapters::flstudio
