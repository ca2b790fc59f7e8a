/*
 * Holds the state that chat turns and lesson tasks share, and prepares the frames a turn sends.
 * Setters and getters take one mutex briefly, and getters return copies, so a turn can go on
 * working with what it fetched after a setter has replaced it. Lesson contexts are the exception:
 * their fields are reached through callbacks that run under that mutex. Separately, StampTurn
 * wraps a turn's send function, and RoundSoFar follows the frames to rebuild the current round.
 */
#include "chat/chat_handler.h"

#include <atomic>
#include <set>
#include <string_view>

#include "common/log.h"

namespace velarion::chat {

std::string NewTurnId() {
  // The counter starts again at 1 with each process, so ids are unique within one run only.
  // Relaxed order is enough because no other data depends on it.
  static std::atomic<uint64_t> next{1};
  return "turn-" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

bool IsChatFrame(std::string_view type) {
  static const std::set<std::string_view> kTypes = {"chat_start", "chat_chunk", "tool_use_start", "tool_result",
                                                    "chat_end",   "error",      "retry_notice",   "model_info"};
  return kTypes.count(type) > 0;
}

SendFunc StampTurn(SendFunc send, std::string mode, std::string turn_id) {
  // The lambda owns its copies, so it can outlive the call that made it.
  return [send = std::move(send), mode = std::move(mode), turn_id = std::move(turn_id)](const Json& message) {
    if (!message.is_object() || !IsChatFrame(message.value("type", "")) ||
        (Find(message, "mode") && Find(message, "turn_id"))) {
      return send(message);
    }
    Json stamped = message;
    // Each key is filled in separately: a frame that brings its own mode but no turn_id keeps that
    // mode and gains only the id.
    if (!Find(stamped, "mode")) stamped["mode"] = mode;
    if (!Find(stamped, "turn_id")) stamped["turn_id"] = turn_id;
    send(stamped);
  };
}

ChatHandler::ChatHandler(std::shared_ptr<ConversationStore> conversations) : conversations_(std::move(conversations)) {}

void ChatHandler::SetProvider(std::shared_ptr<providers::Provider> provider) {
  // Read before the lock, since the pointer is moved from below and the provider should not be
  // called while the mutex is held.
  std::string name = provider ? provider->Name() : "";
  std::string model = provider ? provider->ModelID() : "";
  {
    std::lock_guard lock(mu_);
    provider_ = std::move(provider);
  }
  log::Info("Provider set", {{"name", name}, {"model", model}});
}

void ChatHandler::SetLocal(bool local) {
  std::lock_guard lock(mu_);
  is_local_ = local;
}

void ChatHandler::SetAppMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  app_mode_ = mode;
}

void ChatHandler::SetModelSizeBytes(int64_t bytes) {
  std::lock_guard lock(mu_);
  model_size_bytes_ = bytes;
}

void ChatHandler::SetLessonContext(std::shared_ptr<LessonContext> context) {
  // What the lesson's chat says from now on belongs to this step: a reloaded page puts it
  // back on that step's card.
  if (context && conversations_) {
    // Marked before the mutex is taken, so the store is never called under it from here. A null
    // context removes the installed one and marks nothing.
    conversations_->MarkLessonStep(kLessonConversation, context->lesson_id, context->step_number);
  }
  std::lock_guard lock(mu_);
  lesson_context_ = std::move(context);
}

std::shared_ptr<LessonContext> ChatHandler::GetLessonContext() const {
  std::lock_guard lock(mu_);
  return lesson_context_;
}

void ChatHandler::WithLessonContext(const std::shared_ptr<LessonContext>& context, const LessonContextFn& fn) const {
  if (!context) return;
  // The mutex is not recursive, so a callback that used one of the handler's getters would
  // deadlock.
  std::lock_guard lock(mu_);
  fn(*context);
}

bool ChatHandler::WithInstalledLessonContext(const LessonContextFn& fn) const {
  std::lock_guard lock(mu_);
  if (!lesson_context_) return false;
  fn(*lesson_context_);
  return true;
}

bool ChatHandler::WithLessonContextIfInstalled(const std::shared_ptr<LessonContext>& context,
                                               const LessonContextFn& fn) const {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents: a second context for the same step does not count as
  // installed. Check and callback share one lock, so no other context can be installed between
  // them.
  if (!context || lesson_context_ != context) return false;
  fn(*context);
  return true;
}

void ChatHandler::SetToolExecutor(std::shared_ptr<session::ToolExecutor> executor) {
  std::lock_guard lock(mu_);
  tool_executor_ = std::move(executor);
}

void ChatHandler::SetToolSource(ToolSource source) {
  std::lock_guard lock(mu_);
  tool_source_ = std::move(source);
}

std::shared_ptr<providers::Provider> ChatHandler::provider() const {
  std::lock_guard lock(mu_);
  return provider_;
}

bool ChatHandler::is_local() const {
  std::lock_guard lock(mu_);
  return is_local_;
}

std::string ChatHandler::daw_name() const {
  // The getter releases the mutex before returning, so the executor is asked without it.
  auto executor = tool_executor();
  return executor ? executor->ActiveDAW() : std::string(session::kDefaultDAWName);
}

void RoundSoFar::Note(const Json& message) {
  const std::string type = message.value("type", "");
  if (type == "chat_start") {
    // A new round in the same turn replaces the previous one, and its text starts empty.
    start_ = message;
    text_.clear();
  } else if (type == "chat_chunk" && !start_.is_null()) {
    if (const Json* content = Find(message, "content"); content && content->is_string()) {
      text_ += content->get<std::string>();
    }
  } else if (type == "chat_end") {
    // A null start frame marks the time between rounds; chunks that arrive then are ignored.
    start_ = Json();
    text_.clear();
  }
}

std::vector<Json> RoundSoFar::Replay() const {
  if (start_.is_null()) return {};
  Json resumed = start_;
  resumed["resumed"] = true;
  std::vector<Json> out = {resumed};
  if (!text_.empty()) {
    // The pieces go out as one chunk: after "Hel" and "lo" the page receives "Hello". With no text
    // yet, only the start frame is replayed.
    Json chunk = {{"type", "chat_chunk"}, {"content", text_}};
    for (const char* key : {"conversation_id", "mode", "turn_id"}) {
      if (const Json* v = Find(start_, key)) chunk[key] = *v;
    }
    out.push_back(chunk);
  }
  return out;
}

std::string ChatHandler::TurnMode(const ContextPtr& ctx) const {
  if (ctx) {
    if (auto mode = ctx->ValueAs<std::string>(session::kAppModeKey)) return *mode;
  }
  // This getter takes the mutex itself, so TurnMode must not be called while it is held.
  return app_mode();
}

std::string ChatHandler::app_mode() const {
  std::lock_guard lock(mu_);
  return app_mode_;
}

int64_t ChatHandler::model_size_bytes() const {
  std::lock_guard lock(mu_);
  return model_size_bytes_;
}

std::shared_ptr<session::ToolExecutor> ChatHandler::tool_executor() const {
  std::lock_guard lock(mu_);
  return tool_executor_;
}

ToolSource ChatHandler::tool_source() const {
  std::lock_guard lock(mu_);
  return tool_source_;
}

std::string ChatHandler::persisted_knowledge_module() const {
  std::lock_guard lock(mu_);
  return persisted_knowledge_module_;
}

void ChatHandler::set_persisted_knowledge_module(std::string text) {
  std::lock_guard lock(mu_);
  persisted_knowledge_module_ = std::move(text);
}

void ChatHandler::SetWebsite(std::string website) {
  std::lock_guard lock(mu_);
  website_ = std::move(website);
}

void ChatHandler::SetLessonHooks(LessonHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void ChatHandler::SetRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  retry_delay_ = delay;
}

}  // namespace velarion::chat
