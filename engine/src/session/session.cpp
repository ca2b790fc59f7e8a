/*
 * Runs tools by name against the active DAW and turns each outcome into a status map. A call goes
 * through the link check, the registry's handler, the shaping of the result and then the store's
 * log; a failed reconnect ends it before the handler and the log. Adapter, name and commander sit
 * in one constant record that a swap replaces as a whole, so a reader holding the old record can
 * finish with it. The beta switch and the lesson have locks of their own.
 */
#include "session/session.h"

#include <chrono>
#include <string_view>

#include "common/log.h"

namespace velarion::session {

Session::Session(std::shared_ptr<adapters::DAWAdapter> adapter, state::Store* store, std::string daw_name,
                 const tools::Registry* registry)
    : store_(store), registry_(registry ? registry : &tools::Registry::Global()) {
  // Built from a copy of the pointer, before the next line moves `adapter` away.
  auto commander = std::make_shared<Commander>(adapter);
  active_ = std::make_shared<Active>(Active{std::move(adapter), std::move(daw_name), std::move(commander)});
}

// The lock covers only the pointer copy; the record itself is const, so callers read it unlocked.
std::shared_ptr<const Session::Active> Session::active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

std::string Session::ActiveDAW() const { return active()->daw_name; }

std::shared_ptr<tools::DAWCommander> Session::Commands() const { return active()->commander; }

std::shared_ptr<Commander> Session::CurrentCommander() const { return active()->commander; }

adapters::DAWCapabilities Session::GetCapabilities() const { return active()->adapter->GetCapabilities(); }

std::shared_ptr<adapters::DAWAdapter> Session::RawAdapter() const { return active()->adapter; }

void Session::SwapAdapter(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name) {
  // A new surface starts with the VST-bridge forcing off, whatever the beta switch says.
  auto commander = std::make_shared<Commander>(adapter);
  // The record is complete before the lock is taken, so readers never wait for its construction.
  auto next = std::make_shared<Active>(Active{std::move(adapter), daw_name, std::move(commander)});
  std::lock_guard lock(active_mu_);
  active_ = std::move(next);
}

bool Session::SwitchDAW(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name,
                        adapters::BroadcastFunc broadcast) {
  if (auto old = RawAdapter()) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    // A failed disconnect is only logged: the old adapter is replaced anyway.
    if (auto st = old->Disconnect(ctx); !st.ok()) {
      log::Warn("Failed to disconnect old adapter during DAW switch", {{"error", st.error()}});
    }
    cancel();
  }
  bool connected = true;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (auto st = adapter->Connect(ctx); !st.ok()) {
      connected = false;
      log::Warn("New DAW not connected after switch (may not be running)", {{"daw", daw_name}, {"error", st.error()}});
    }
    cancel();
  }
  // Swapped in even after a failed connect, so the next tool call that needs the DAW tries this
  // adapter again. Passed as a copy because the cast below still uses it.
  SwapAdapter(adapter, daw_name);
  if (auto* setter = dynamic_cast<adapters::BroadcastSetter*>(adapter.get()))
    setter->SetBroadcast(std::move(broadcast));
  return connected;
}

void Session::SetBroadcast(adapters::BroadcastFunc broadcast) {
  if (auto* setter = dynamic_cast<adapters::BroadcastSetter*>(RawAdapter().get()))
    setter->SetBroadcast(std::move(broadcast));
}

Result<Json> Session::GetSessionInfoDirect(const ContextPtr& ctx) { return active()->commander->GetSessionInfo(ctx); }

// The flag outlives a swap but the forcing does not: it is set on the commander active now, and
// SwapAdapter builds a new one.
void Session::SetBetaLessons(bool on) {
  std::unique_lock lock(flags_mu_);
  beta_lessons_ = on;
  active()->commander->SetForceVSTBridge(on);
}

bool Session::BetaLessons() const {
  std::shared_lock lock(flags_mu_);
  return beta_lessons_;
}

// An empty id clears the lesson and its step: ("", 9) reads back as ("", 0).
void Session::SetActiveLesson(const std::string& lesson_id, int64_t step) {
  std::unique_lock lock(lesson_mu_);
  active_lesson_id_ = lesson_id;
  active_lesson_step_ = lesson_id.empty() ? 0 : step;
}

std::pair<std::string, int64_t> Session::GetActiveLesson() const {
  std::shared_lock lock(lesson_mu_);
  return {active_lesson_id_, active_lesson_step_};
}

namespace {

// The context's execution mode, "ai" unless it holds non-empty text. A literal stored as
// a context value arrives as `const char*`, so that form counts as text too.
std::string ExecutionMode(const Context& ctx) {
  std::string mode;
  if (auto v = ctx.ValueAs<std::string>(kExecutionModeKey)) {
    mode = *v;
  } else if (auto view = ctx.ValueAs<std::string_view>(kExecutionModeKey)) {
    mode = std::string(*view);
  } else if (auto chars = ctx.ValueAs<const char*>(kExecutionModeKey); chars && *chars) {
    mode = *chars;
  }
  // Empty text and values of other types, such as the integer 5, both arrive here as an empty
  // mode.
  return mode.empty() ? "ai" : mode;
}

}  // namespace

Status Session::EnsureConnected(const ContextPtr& ctx, adapters::DAWAdapter& adapter) {
  auto up = adapter.IsConnected(ctx);
  if (!up.ok()) log::Warn("Failed to check connection", {{"error", up.error()}});
  // A check that failed counts as a link that is down, so the single connect attempt below
  // decides.
  if (up.ok() && *up) return Status::Ok();
  log::Info("DAW disconnected, attempting reconnect");
  if (auto st = adapter.Connect(ctx); !st.ok()) return st.error().Wrap("auto-reconnect failed");
  log::Info("DAW reconnected successfully");
  return Status::Ok();
}

bool Session::AnswersAtOnce(const std::string& name) const {
  auto def = registry_->Get(name);
  if (!def || !def->local) return false;
  // Education tools skip the link check in CallTool, so the state of the DAW does not matter.
  if (def->category == "education") return true;
  auto up = active()->adapter->IsConnected(Context::Background());
  return up.ok() && *up;
}

Result<Json> Session::CallTool(const ContextPtr& ctx_in, const std::string& name, const Json& args) {
  ContextPtr ctx = ctx_in;
  CancelFunc cancel = [] {};
  // The 30 seconds cover the reconnect and the tool together. A caller's own deadline is kept, and
  // `cancel` then stays a no-op, so the caller's context is not cancelled on return.
  if (!ctx->Deadline()) std::tie(ctx, cancel) = Context::WithTimeout(ctx_in, std::chrono::seconds(30));
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  auto def = registry_->Get(name);
  // An unknown name is not offline: it goes through the reconnect and is refused by Execute.
  bool offline = def && def->category == "education";
  if (!offline) {
    // The temporary record lives until EnsureConnected returns, so a swap meanwhile cannot destroy
    // the adapter in use.
    if (auto st = EnsureConnected(ctx, *active()->adapter); !st.ok()) {
      return Json{{"status", "error"}, {"message", st.text()}};
    }
  }

  auto start = std::chrono::steady_clock::now();
  // Read before the handler runs, so the log row carries the lesson that was active at the start.
  auto [lesson_id, lesson_step] = GetActiveLesson();
  std::string mode = ExecutionMode(*ctx);

  auto outcome = registry_->Execute(ctx, *this, name, args.is_object() ? args : Json::object());
  double duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  Json result;
  if (!outcome.ok()) {
    result = {{"status", "error"}, {"message", outcome.error().text()}};
  } else {
    // The handler's result is moved into the map, not copied.
    auto& tr = *outcome;
    result = {{"status", tr.is_error ? "error" : "ok"}, {"content", std::move(tr.content)}};
    if (!tr.data.is_null()) {
      // A string status in the data overrides is_error unless it is "ok": "needs_confirmation"
      // replaces "error", while "ok" leaves "error" standing and the number 5 is ignored.
      if (const Json* s = Find(tr.data, "status"); s && s->is_string() && s->get<std::string>() != "ok") {
        // Copied before the move below, since `s` points into `tr.data`.
        result["status"] = *s;
      }
      result["data"] = std::move(tr.data);
    }
  }

  if (store_) {
    std::optional<std::string> lesson;
    std::optional<int64_t> step;
    if (!lesson_id.empty()) {
      lesson = lesson_id;
      step = lesson_step;
    }
    // The log gets the caller's `args` unchanged, even where the handler got an empty object
    // instead.
    if (auto st = store_->LogToolCall(name, &args, &result, lesson, step, mode, duration_ms); !st.ok()) {
      log::Warn("Failed to log tool call", {{"tool", name}, {"error", st.error()}});
    }
  }
  return result;
}

}  // namespace velarion::session
