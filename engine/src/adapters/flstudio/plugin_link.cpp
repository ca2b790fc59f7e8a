#include "adapters/flstudio/plugin_link.h"

#include <fmt/format.h>

#include <optional>

#include "adapters/flstudio/commands.h"
#include "common/text.h"

namespace velarion::adapters::flstudio {

PluginLink::PluginLink(std::string host, int port, PluginLinkOptions options, std::shared_ptr<log::Logger> logger)
    : host_(std::move(host)),
      port_(port),
      options_(options),
      logger_(logger ? std::move(logger) : log::Component("flstudio.tcp")) {}

PluginLink::~PluginLink() { Disconnect(); }

Status PluginLink::ExchangeLock::Acquire(const ContextPtr& ctx) {
  // Registered before the lock is taken: it runs at once when the context is done.
  OnDoneGuard wake(ctx, [state = state_] {
    std::lock_guard l(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->busy || ctx->Done(); });
  if (state_->busy) return Wrapf(*ctx->Err(), "wait for the FL Studio plugin link");
  state_->busy = true;
  return Status::Ok();
}

void PluginLink::ExchangeLock::Release() {
  std::lock_guard lock(state_->mu);
  state_->busy = false;
  state_->cv.notify_one();
}

Status PluginLink::Connect(const ContextPtr& ctx) {
  if (Status st = mu_.Acquire(ctx); !st.ok()) return st;
  Held held(mu_);
  return ConnectLocked(ctx);
}

void PluginLink::Disconnect() {
  {
    std::lock_guard lock(stream_ptr_mu_);
    if (live_) live_->Shutdown();
  }
  (void)mu_.Acquire(Context::Background());
  Held held(mu_);
  DisconnectLocked();
}

bool PluginLink::IsConnected() {
  std::lock_guard lock(stream_ptr_mu_);
  return live_ != nullptr;
}

Status PluginLink::ConnectLocked(const ContextPtr& ctx) {
  if (stream_) return Status::Ok();
  std::string addr = LinkStream::Address(host_, port_);
  auto stream = LinkStream::Dial(ctx, host_, port_, options_.dial_timeout);
  if (!stream.ok()) return Wrapf(stream.error(), "connect to FL Studio plugin at {}", addr);
  stream_ = std::move(*stream);
  {
    std::lock_guard lock(stream_ptr_mu_);
    live_ = stream_.get();
  }
  logger_->Info("connected to FL Studio native plugin", {{"addr", addr}});
  return Status::Ok();
}

void PluginLink::DisconnectLocked() {
  {
    std::lock_guard lock(stream_ptr_mu_);
    live_ = nullptr;
  }
  stream_.reset();
}

Result<Json> PluginLink::SendCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                     Clock::duration timeout) {
  if (Status st = mu_.Acquire(ctx); !st.ok()) return st.error();
  Held held(mu_);

  const int attempts = IsRetrySafe(command) ? 2 : 1;
  if (timeout <= Clock::duration::zero()) timeout = CommandTimeout(command).value_or(options_.default_timeout);

  int made = 0;
  bool delivered = false;       // the last attempt's request went out and got no telling reply
  std::optional<Error> astray;  // the last attempt's reply was another request's
  std::optional<Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A stream that the plug-in closed while idle (or that holds bytes nobody asked for)
    // is replaced before anything is written: the request has not left yet, so this is
    // not an attempt.
    if (std::string unasked; stream_ && stream_->Unusable(&unasked)) {
      if (!unasked.empty()) {
        logger_->Warn("discarding unsolicited bytes from FL Studio plugin", {{"bytes", unasked.substr(0, 200)}});
      }
      logger_->Info("plugin stream found closed; reconnecting", {{"cmd", command}});
      DisconnectLocked();
    }
    if (!stream_) {
      if (Status st = ConnectLocked(ctx); !st.ok()) {
        return st.error().Wrap(attempt == 1 ? "not connected to FL Studio plugin" : "reconnect failed");
      }
    }
    ++made;
    bool answered = false, out_of_step = false, sent = false;
    auto result = SendOnce(ctx, command, params, timeout, answered, out_of_step, sent);
    if (result.ok()) return result;
    delivered = sent && !answered && !out_of_step;
    last = result.error();
    logger_->Error("TCP command failed", {{"cmd", command}, {"attempt", attempt}, {"err", result.error()}});
    astray.reset();
    if (out_of_step) astray = result.error();
    DisconnectLocked();
    if (answered || ctx->Done() || attempt == attempts) break;
    if (ctx->WaitFor(options_.retry_pause)) break;
    if (Status st = ConnectLocked(ctx); !st.ok()) return Wrapf(st.error(), "reconnect failed");
    logger_->Info("reconnected, retrying command", {{"cmd", command}});
  }
  // The request may have reached the plug-in and been carried out: that is not a failure
  // the caller may take as "nothing happened".
  if (astray) {
    return Errorf("outcome of {} unknown: {}; the FL Studio plugin link was reset", Quote(command), astray->text());
  }
  // A change that went out and got no telling reply may have been carried out.
  if (delivered && !OnlyReads(command)) {
    return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(command), last->text());
  }
  return Errorf("command {} failed after {} attempts", Quote(command), made);
}

Result<Json> PluginLink::SendOnce(const ContextPtr& ctx, const std::string& command, const Json& params,
                                  Clock::duration timeout, bool& answered, bool& out_of_step, bool& sent) {
  std::string id = fmt::format("{:08x}", ++next_id_);
  Json request = {{"type", command}, {"id", id}};
  if (!params.is_null()) request["params"] = params;
  std::string line;
  try {
    line = WriteJson(request) + "\n";
  } catch (const std::exception& e) {
    return Errorf("marshal command: {}", e.what());
  }
  if (Status st = stream_->WriteAll(ctx, line, options_.write_timeout); !st.ok()) return Wrapf(st.error(), "write");
  sent = true;

  auto text = stream_->ReadLine(ctx, timeout, options_.max_line);
  if (!text.ok()) {
    if (text.error().kind() == Error::Kind::kClosed && text.error().text() == "EOF") {
      return Error("connection closed by FL Studio plugin", Error::Kind::kClosed);
    }
    return Wrapf(text.error(), "read");
  }
  auto parsed = ParseJson(*text);
  if (!parsed.ok()) return Wrapf(parsed.error(), "invalid JSON response");
  Json reply = parsed->is_object() ? std::move(*parsed) : Json{{"result", std::move(*parsed)}};

  // The plug-in answers every request it read with that request's id, so a line without
  // this id is never this request's reply: another request's late reply, an answer to a
  // request it could not read ("unknown"), or a line nobody asked for. The stream is out of
  // step and what became of the command is not known.
  const Json* rid = Find(reply, "id");
  if (!rid || !rid->is_string()) {
    out_of_step = true;
    return Errorf("the reply carries no id, so it is not the reply to request {}", Quote(id));
  }
  if (const auto& got = rid->get_ref<const std::string&>(); got != id) {
    out_of_step = true;
    return Errorf("reply id {} does not match request id {}", Quote(got), Quote(id));
  }
  // The plug-in answers every request with a status: a reply without one tells nothing.
  if (const Json* status = Find(reply, "status"); !status || !status->is_string()) {
    return Errorf("FL Studio plugin answered {} without a status", Quote(command));
  }
  if (GetString(reply, "status") == "error") {
    answered = true;
    std::string message = GetString(reply, "error");
    if (message.empty()) {
      if (const Json* result = Find(reply, "result")) message = GetString(*result, "error");
    }
    if (message.empty()) message = "unknown error";
    return Errorf("FL Studio plugin error: {}", message);
  }
  if (const Json* result = Find(reply, "result")) {
    if (result->is_object()) return *result;
    return Json{{"result", *result}};
  }
  return reply;
}

}  // namespace velarion::adapters::flstudio
