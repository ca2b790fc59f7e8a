#pragma once
// The one chat orchestrator: the active provider, the DAW it talks about, the app mode
// and the lesson step being taught. Turns copy what they need under the mutex and release
// it before calling providers or tools.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/conversation_store.h"
#include "common/json.h"
#include "providers/provider.h"
#include "session/session.h"
#include "tools/tool_sets.h"

namespace velarion::chat {

struct QuestionAnswer {
  std::string question, answer;
};
struct TroubleshootingHint {
  std::string symptom, guidance;
};
struct SkillBridge {
  std::string skill, bridge;
};

// 0 strong, 1 mid-size, 2 small local model.
using ModelTier = int;

// The lesson step being taught.
struct LessonContext {
  std::string lesson_id, lesson_title;
  int64_t step_number = 0, total_steps = 0;
  std::string instruction, explanation;
  std::vector<std::string> tool_suggestions;
  std::vector<std::string> listen_prompts;
  std::vector<std::string> step_recaps;
  bool is_explore = false;
  // Installed by the model's own lesson tools in a chat, not by a step run of the engine's.
  bool reached_in_chat = false;
  std::string explore_creative_prompt, explore_criteria, explore_hints, explore_tools;
  std::string execution_mode;
  std::shared_ptr<Json> recipe;  // the step's recipe, or none
  std::map<std::string, Json> recipe_vars;
  std::string batch_summary;
  std::string plugin_context;
  ModelTier model_tier = 0;
  std::string knowledge_module;
  std::vector<std::string> teaching_points;
  std::vector<QuestionAnswer> common_questions;
  std::vector<TroubleshootingHint> troubleshooting;
  std::vector<SkillBridge> skill_bridges;
};

// Sends one message map to the client that started the turn.
using SendFunc = std::function<void(const Json& message)>;

// Every frame of one turn (a chat turn or a lesson step's work) names the mode whose chat it
// belongs to ("learn" or "create") and the turn, one id for all of its frames: a page shows
// each frame in that mode's chat, whichever mode it shows when the frame arrives.
std::string NewTurnId();
// The frames a page shows in a chat: "chat_start", "chat_chunk", the tool frames,
// "chat_end", "error", "retry_notice" and "model_info".
bool IsChatFrame(std::string_view type);
// `send` with "mode" and "turn_id" set on every chat frame that does not carry them already.
SendFunc StampTurn(SendFunc send, std::string mode, std::string turn_id);

// Where a turn's streaming round stands, as its frames went out: a page that comes in
// mid-turn (a reload) is brought there before it hears the rest. Not locked: its owner sends
// and replays under its own lock.
class RoundSoFar {
 public:
  // Follows one frame the turn sent: a "chat_start" begins a round, its "chat_chunk"s add to
  // the round's text, a "chat_end" ends the turn.
  void Note(const Json& message);
  // The round's "chat_start" (marked "resumed") and one "chat_chunk" with its text so far,
  // stamped as the round was; nothing between rounds.
  std::vector<Json> Replay() const;

 private:
  Json start_;
  std::string text_;
};

// The outcome of one model round.
struct ProxyResponse {
  std::vector<std::shared_ptr<providers::ContentBlock>> content;
  std::string stop_reason = "end_turn";
  std::string model;
};

// Lesson behaviour that runs around tool calls of a turn; empty hooks do nothing.
struct LessonHooks {
  // After each executed tool call: the result map and the tool use.
  std::function<void(const ContextPtr&, const SendFunc&, const std::string& conversation_id, const Json& result,
                     const providers::ContentBlock& tool_use, bool& next_step_called)>
      after_tool;
  // When the turn ends normally.
  std::function<void(const ContextPtr&, const SendFunc&, const std::string& conversation_id, bool next_step_called)>
      auto_complete;
  // Right after the learner's message is stored; when it answers, the turn ends with that
  // outcome instead of running its own rounds.
  std::function<std::optional<Status>(const ContextPtr&, const SendFunc&, const std::string& text,
                                      const std::string& conversation_id)>
      batch;
};

// The tools offered to the model, given the DAW's display name.
using ToolSource = std::function<std::vector<providers::ToolSchema>(const std::string& daw_name)>;

// Tool-name sets that chat turns use; the table lives beside the registry.
using tools::LessonAlwaysAllowedTools;
using tools::ReadOnlyTools;
using tools::SmallModelTools;

// Cleans a local model's streamed text: drops stage directions written as "*(...)*" and
// squeezes runs of three or more line feeds to two, but never touches code. Whether a
// piece of text is code depends on the fences and backticks of earlier deltas, so one
// cleaner follows one reply from its first delta to its last; text whose meaning the
// next delta could still change (a "*(" not yet closed, a backtick run, line feeds) is
// held back until it is known.
class LocalTextCleaner {
 public:
  // The text of `delta` that can be shown now.
  std::string Feed(std::string_view delta);
  // Whatever is still held, at the end of the reply.
  std::string Finish();

 private:
  std::string Process(bool final);

  std::string held_;
  bool in_block_ = false;
  bool in_span_ = false;
  size_t span_ticks_ = 0;
};

class ChatHandler {
 public:
  explicit ChatHandler(std::shared_ptr<ConversationStore> conversations);

  void SetProvider(std::shared_ptr<providers::Provider> provider);
  void SetLocal(bool local);
  void SetAppMode(const std::string& mode);
  void SetModelSizeBytes(int64_t bytes);
  void SetLessonContext(std::shared_ptr<LessonContext> context);
  std::shared_ptr<LessonContext> GetLessonContext() const;
  // A lesson context is shared by the turns, which read it for the prompt, and the lesson
  // tasks, which fill in its recipe, recipe variables and summary: its fields are read and
  // changed only through these three, which hold the handler's lock while `fn` runs. `fn`
  // must not call back into the handler.
  using LessonContextFn = std::function<void(LessonContext&)>;
  // Runs `fn` on `context`, installed or not; nothing when it is null.
  void WithLessonContext(const std::shared_ptr<LessonContext>& context, const LessonContextFn& fn) const;
  // Runs `fn` on the installed context; false when none is installed.
  bool WithInstalledLessonContext(const LessonContextFn& fn) const;
  // Runs `fn` on `context` only while it is the installed one, so that a task never writes
  // into a newer step's context; false when it is not installed.
  bool WithLessonContextIfInstalled(const std::shared_ptr<LessonContext>& context, const LessonContextFn& fn) const;
  void SetToolExecutor(std::shared_ptr<session::ToolExecutor> executor);
  void SetToolSource(ToolSource source);

  std::shared_ptr<providers::Provider> provider() const;
  bool is_local() const;
  // The active DAW's display name, read from the tool executor that owns it (the default
  // DAW when there is no executor).
  std::string daw_name() const;
  std::string app_mode() const;
  // The mode a turn runs in: the one its context carries (session::kAppModeKey), else the
  // app mode. A turn keeps its mode to the end, whatever the app switches to meanwhile: a
  // lesson step taught while the learner looks at Create is still taught as a lesson.
  std::string TurnMode(const ContextPtr& ctx) const;
  int64_t model_size_bytes() const;
  std::shared_ptr<session::ToolExecutor> tool_executor() const;
  ToolSource tool_source() const;
  std::string persisted_knowledge_module() const;
  void set_persisted_knowledge_module(std::string text);

  const std::shared_ptr<ConversationStore>& conversations() const { return conversations_; }

  // One chat turn: up to 10 model rounds with the tools the model calls between them.
  // On success "chat_end" has been sent; on failure the caller reports the error.
  Status HandleChat(const ContextPtr& ctx, const SendFunc& send, const std::string& text,
                    const std::string& conversation_id);
  // One round with a single retry after a transient or rate-limit failure. `tools` null
  // means "choose them"; an empty list offers none.
  Result<ProxyResponse> StreamResponseWithRetryTools(const ContextPtr& ctx,
                                                     const std::shared_ptr<providers::Provider>& provider,
                                                     const std::vector<providers::Message>& messages,
                                                     const SendFunc& send, const std::string& conversation_id,
                                                     const std::vector<providers::ToolSchema>* tools);
  Result<ProxyResponse> StreamResponseWithTools(const ContextPtr& ctx,
                                                const std::shared_ptr<providers::Provider>& provider,
                                                const std::vector<providers::Message>& messages, const SendFunc& send,
                                                const std::string& conversation_id,
                                                const std::vector<providers::ToolSchema>* tools);

  static std::string CanonicalToolCallKey(const std::string& name, const Json& args);
  // The whole of one local model text, cleaned as LocalTextCleaner would stream it.
  static std::string CleanLocalResponse(const std::string& text);

  // The cloud service's web site, named when no provider is configured.
  void SetWebsite(std::string website);
  void SetLessonHooks(LessonHooks hooks);
  // How long the single retry waits; 2 s unless a test shortens it.
  void SetRetryDelay(std::chrono::milliseconds delay);

 private:
  std::shared_ptr<providers::Provider> provider_;
  std::shared_ptr<ConversationStore> conversations_;
  std::shared_ptr<session::ToolExecutor> tool_executor_;
  ToolSource tool_source_;
  bool is_local_ = false;
  std::string app_mode_ = "learn";
  std::shared_ptr<LessonContext> lesson_context_;
  std::string persisted_knowledge_module_;
  int64_t model_size_bytes_ = 0;
  std::string website_;
  LessonHooks hooks_;
  std::chrono::milliseconds retry_delay_{2000};
  mutable std::mutex mu_;
};

}  // namespace velarion::chat
