#include "session/session.h"

#include <chrono>

#include "common/log.h"

namespace velarion::session {

Session::Session(std::shared_ptr<adapters::DAWAdapter> adapter, state::Store* store, std::string daw_name)
    : store_(store), active_(std::make_shared<Active>(Active{std::move(adapter), std::move(daw_name)})) {}

std::shared_ptr<const Session::Active> Session::active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

std::string Session::ActiveDAW() const { return active()->daw_name; }

adapters::DAWCapabilities Session::GetCapabilities() const { return active()->adapter->GetCapabilities(); }

std::shared_ptr<adapters::DAWAdapter> Session::RawAdapter() const { return active()->adapter; }

void Session::SwapAdapter(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name) {
  auto next = std::make_shared<Active>(Active{std::move(adapter), daw_name});
  std::lock_guard lock(active_mu_);
  active_ = std::move(next);
}

Result<Json> Session::GetSessionInfoDirect(const ContextPtr& ctx) {
  auto info = active()->adapter->GetSessionInfo(ctx);
  if (!info.ok()) return info.error();
  return info->ToJson();
}

void Session::SetBetaLessons(bool on) {
  std::unique_lock lock(flags_mu_);
  beta_lessons_ = on;
}

bool Session::BetaLessons() const {
  std::shared_lock lock(flags_mu_);
  return beta_lessons_;
}

void Session::SetActiveLesson(const std::string& lesson_id, int64_t step) {
  std::unique_lock lock(lesson_mu_);
  active_lesson_id_ = lesson_id;
  active_lesson_step_ = lesson_id.empty() ? 0 : step;
}

std::pair<std::string, int64_t> Session::GetActiveLesson() const {
  std::shared_lock lock(lesson_mu_);
  return {active_lesson_id_, active_lesson_step_};
}

Status Session::EnsureConnected(const ContextPtr& ctx, adapters::DAWAdapter& adapter) {
  auto up = adapter.IsConnected(ctx);
  if (!up.ok()) log::Warn("Failed to check connection", {{"error", up.error()}});
  if (up.ok() && *up) return Status::Ok();
  log::Info("DAW disconnected, attempting reconnect");
  if (auto st = adapter.Connect(ctx); !st.ok()) return st.error().Wrap("auto-reconnect failed");
  log::Info("DAW reconnected successfully");
  return Status::Ok();
}

Result<Json> Session::CallTool(const ContextPtr& ctx_in, const std::string& name, const Json& args) {
  ContextPtr ctx = ctx_in;
  CancelFunc cancel;
  if (!ctx->Deadline()) std::tie(ctx, cancel) = Context::WithTimeout(ctx_in, std::chrono::seconds(30));
  auto current = active();
  if (auto st = EnsureConnected(ctx, *current->adapter); !st.ok()) {
    if (cancel) cancel();
    return Json{{"status", "error"}, {"message", st.text()}};
  }
  Json result = {{"status", "error"}, {"message", "unknown tool: " + name}};
  if (store_) {
    if (auto st = store_->LogToolCall(name, &args, &result, std::nullopt, std::nullopt, "ai", 0); !st.ok()) {
      log::Warn("Failed to log tool call", {{"tool", name}, {"error", st.error()}});
    }
  }
  if (cancel) cancel();
  return result;
}

}  // namespace velarion::session
