// The chat turn: model rounds, the tool loop between them, and the single retry.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "chat/chat_handler.h"
#include "chat/history.h"
#include "chat/system_prompt.h"
#include "common/log.h"
#include "common/text.h"
#include "session/session.h"

namespace velarion::chat {
namespace {

// Bounds the tool loop in HandleChat. If the tenth reply still asks for tools, they run and their
// results are stored, but no further model round follows.
constexpr int kMaxRounds = 10;
// 2^32 bytes, or 4 GiB. The comparison is a strict less-than, so a local model of exactly this
// size keeps the full tool list.
constexpr int64_t kSmallLocalModelBytes = 4294967296LL;
constexpr const char* kEmptyReplyText = "I wasn't able to generate a response. Please try again.";

// Decides whether a reply has anything to act on or show. A tool use counts even without text, so
// a round that just calls tools does not get the fallback reply; text such as " \n" counts as
// nothing.
bool Visible(const std::vector<std::shared_ptr<providers::ContentBlock>>& blocks) {
  for (const auto& b : blocks) {
    if (b->type == "tool_use") return true;
    if (b->type == "text" && b->text.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return true;
  }
  return false;
}

// Filters without reordering: a tool stays when its name is in `a` or, if `b` is given, in `b`.
// Names that match no tool in the list are ignored, so this can only narrow the list.
std::vector<providers::ToolSchema> KeepNamed(const std::vector<providers::ToolSchema>& tools,
                                             const std::set<std::string>& a,
                                             const std::vector<std::string>* b = nullptr) {
  std::vector<providers::ToolSchema> out;
  for (const auto& t : tools) {
    bool keep = a.count(t.name) || (b && std::find(b->begin(), b->end(), t.name) != b->end());
    if (keep) out.push_back(t);
  }
  return out;
}

// Waits up to `delay` unless the context ends first; false when it ended.
bool Sleep(const ContextPtr& ctx, std::chrono::milliseconds delay) { return !ctx->WaitFor(delay); }

}  // namespace

// Two calls count as the same when these keys match. Null, empty and non-object arguments all
// become "{}", which agrees with HandleChat replacing a non-object input with an empty object.
std::string ChatHandler::CanonicalToolCallKey(const std::string& name, const Json& args) {
  // The one writer sorts keys at every level, so argument order never matters.
  return name + ":" + (args.is_object() && !args.empty() ? WriteJson(args) : std::string("{}"));
}

// A "*(" waits this long for its ")*" before it is taken for ordinary text.
constexpr size_t kLongestAside = 400;

// Returns the text that can be decided so far, which may be empty; the undecided tail stays in
// held_ and is scanned again with the next delta. Callers join the returned pieces in order and
// call Finish for the rest.
std::string LocalTextCleaner::Feed(std::string_view delta) {
  held_.append(delta);
  return Process(false);
}

// Nothing more can arrive, so a held "*" or unfinished "*(" goes out as ordinary text. The code
// flags are not reset: a fence open at this point is still open for text fed later, as happens
// when a tool call interrupts a reply.
std::string LocalTextCleaner::Finish() { return Process(true); }

// A single pass that stops at the first byte whose meaning depends on text still to come. Feed("Hi
// *(smi") returns "Hi " and holds "*(smi"; Feed("les)* ok") then completes the aside, drops it and
// returns " ok". With `final` set, no branch waits and held_ ends up empty.
std::string LocalTextCleaner::Process(bool final) {
  const std::string& t = held_;
  const size_t n = t.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    char ch = t[i];
    if (ch == '`') {
      size_t j = i;
      while (j < n && t[j] == '`') ++j;
      if (j == n && !final) break;  // the run may go on in the next delta
      size_t run = j - i;
      // Inside a block, a run of three or more closes it, whatever length opened it. A span needs
      // a run of its own length: in "``a`b``" the single backtick is content and the last pair
      // closes.
      if (in_block_) {
        if (run >= 3) in_block_ = false;
      } else if (in_span_) {
        if (run == span_ticks_) in_span_ = false;
      } else if (run >= 3) {
        in_block_ = true;
      } else {
        in_span_ = true;
        span_ticks_ = run;
      }
      out.append(t, i, run);
      i = j;
      continue;
    }
    // Code is copied byte for byte, so blank lines and "*(" inside a fence survive.
    if (in_block_) {
      out += ch;
      ++i;
      continue;
    }
    if (in_span_) {
      // A stray backtick in prose must not keep the rest of the reply from being cleaned.
      if (ch == '\n') in_span_ = false;
      out += ch;
      ++i;
      continue;
    }
    if (ch == '\n') {
      size_t j = i;
      while (j < n && t[j] == '\n') ++j;
      // A run that touches the end may still grow, so it is held. "a\n\n" followed by "\n\nb"
      // gives "a" and then "\n\nb"; emitting each half at once would let four newlines through.
      if (j == n && !final) break;
      out.append(std::min<size_t>(j - i, 2), '\n');
      i = j;
      continue;
    }
    if (ch == '*') {
      // A lone "*" at the end could be the first half of "*(", so it waits for the next byte.
      if (i + 1 == n && !final) break;
      if (i + 1 < n && t[i + 1] == '(') {
        // An aside has to close on its own line and at its first ")". If a newline comes first, or
        // that ")" is followed by something other than "*", the opening "*" is ordinary text.
        size_t close = t.find_first_of(")\n", i + 2);
        bool closes = close != std::string::npos && t[close] == ')';
        if (closes && close + 1 < n && t[close + 1] == '*') {
          i = close + 2;
          continue;
        }
        // Still undecided when no ")" or newline has arrived, or when ")" is the last byte and its
        // "*" may follow. The length limit just ends the waiting: at 400 held bytes the "*" is
        // released, while an aside already complete in held_ was dropped above whatever its
        // length.
        bool may_close = close == std::string::npos || (closes && close + 1 == n);
        if (may_close && !final && n - i < kLongestAside) break;
      }
    }
    out += ch;
    ++i;
  }
  // `t` refers to held_, so the erase has to wait until the scan is over. What remains begins at
  // the undecided byte, and the flags still describe the state just before it.
  held_.erase(0, i);
  return out;
}

// Treats a whole reply as one delta followed by the end, so it is cleaned by the same rules as a
// streamed one.
std::string ChatHandler::CleanLocalResponse(const std::string& text) {
  LocalTextCleaner cleaner;
  std::string out = cleaner.Feed(text);
  out += cleaner.Finish();
  return out;
}

// Runs one model round: builds the prompt and tool list, forwards text to the page as it arrives
// and gathers the blocks for the caller to store. On an error the gathered blocks are lost
// although their chunks may already be on the page. A null `given_tools` means the tools are
// chosen here; a given list, even an empty one, is used without filtering.
Result<ProxyResponse> ChatHandler::StreamResponseWithTools(const ContextPtr& ctx,
                                                           const std::shared_ptr<providers::Provider>& provider,
                                                           const std::vector<providers::Message>& messages,
                                                           const SendFunc& send, const std::string& conversation_id,
                                                           const std::vector<providers::ToolSchema>* given_tools) {
  // A copy: lesson tasks write the installed context's summary and variables under the lock
  // while this round builds its prompt from them.
  std::shared_ptr<const LessonContext> lesson;
  bool local;
  std::string mode, knowledge;
  int64_t model_bytes;
  ToolSource source;
  const std::string daw = daw_name();
  mode = TurnMode(ctx);
  {
    // Shared settings are copied together, so prompt and tools are built from one state, and mu_
    // is free again before the tool source is called and the reply streams.
    std::lock_guard lock(mu_);
    // The lesson being taught belongs to Learn: a Create turn is never told of it.
    if (lesson_context_ && mode != "create") lesson = std::make_shared<const LessonContext>(*lesson_context_);
    local = is_local_;
    model_bytes = model_size_bytes_;
    knowledge = persisted_knowledge_module_;
    source = tool_source_;
  }
  // No DAW link reports its version, so the prompt names none.
  std::string system = BuildSystemPrompt(daw, "", mode, local, lesson.get());
  // A Create turn gets here without a lesson even while one is installed, so it can receive the
  // persisted module instead.
  if (!lesson && !knowledge.empty()) system += RoundReferenceBlock(knowledge);

  std::vector<providers::ToolSchema> tools;
  if (given_tools) {
    tools = *given_tools;
  } else {
    if (source) tools = source(daw);
    if (lesson && mode != "create" && !tools.empty()) {
      // A lesson's turns, explore steps' included, get only what the DAW can carry out.
      std::erase_if(tools, [&](const providers::ToolSchema& t) { return !velarion::tools::ToolWorksOn(t.name, daw); });
      // An ordinary step is narrowed to the tools allowed in every lesson plus its own
      // suggestions; an explore step keeps all that passed the filter above.
      if (!lesson->is_explore) tools = KeepNamed(tools, LessonAlwaysAllowedTools(daw), &lesson->tool_suggestions);
    }
    std::string short_name = provider->ShortName();
    // A size of 0 does not count as small, so such a local model is not restricted.
    bool small_local = local && model_bytes > 0 && model_bytes < kSmallLocalModelBytes;
    if ((short_name == "gemini" || short_name == "groq" || small_local) && !tools.empty()) {
      // Applied after the lesson filter, so the two combine: a tool the lesson suggests is still
      // dropped if it is not among the small-model tools.
      tools = KeepNamed(tools, SmallModelTools());
    }
  }

  auto stream = provider->StreamChat(ctx, messages, tools, system);
  if (!stream.ok()) return stream.error();
  auto channel = *stream;
  // Leaving early (an error event, a stop) closes the channel so the producers end too.
  struct CloseOnExit {
    std::shared_ptr<providers::EventChannel> ch;
    ~CloseOnExit() { ch->Close(); }
  } close_on_exit{channel};

  ProxyResponse response;
  // Shares its blocks with response.content, so filling in a tool's input when the call ends also
  // completes the block already placed in the reply.
  std::map<std::string, std::shared_ptr<providers::ContentBlock>> by_id;
  std::shared_ptr<providers::ContentBlock> open_text;
  // Code fences open in one delta and close in a later one, so one cleaner follows the
  // whole reply; what it still holds goes out before a tool call and at the end.
  LocalTextCleaner cleaner;
  auto flush_cleaner = [&] {
    // Cloud text bypasses the cleaner. Without an open text block the cleaner holds nothing,
    // because it is fed after a block is opened and emptied before open_text is reset.
    if (!local || !open_text) return;
    std::string rest = cleaner.Finish();
    if (rest.empty()) return;
    open_text->text += rest;
    send({{"type", "chat_chunk"}, {"content", rest}, {"conversation_id", conversation_id}});
  };
  for (;;) {
    auto event = channel->Recv(ctx);
    // Checked before the end of the stream, so a stopped turn yields the context's error and a cut
    // reply is not taken for a finished one.
    if (ctx->Done()) return *ctx->Err();
    if (!event) break;
    const auto& ev = *event;
    if (ev.type == "text_delta") {
      if (!open_text) {
        open_text = std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(""));
        response.content.push_back(open_text);
      }
      std::string text = local ? cleaner.Feed(ev.text) : ev.text;
      open_text->text += text;
      // A local delta can be held back entirely, and then no chunk is sent for it.
      if (!text.empty() || !local) {
        send({{"type", "chat_chunk"}, {"content", text}, {"conversation_id", conversation_id}});
      }
    } else if (ev.type == "tool_use_start") {
      flush_cleaner();
      auto block = std::make_shared<providers::ContentBlock>(
          providers::ContentBlock::ToolUse(ev.tool_id, ev.tool_name, nullptr));
      // Placed when the call starts, which keeps the reply's blocks in stream order. Its input
      // stays null until tool_use_end; if that event never comes, HandleChat runs the tool with
      // empty arguments.
      response.content.push_back(block);
      by_id[ev.tool_id] = block;
      // Text after the call opens a new block, so it is not joined to the text before it.
      open_text.reset();
      send({{"type", "tool_use_start"}, {"tool", ev.tool_name}, {"tool_use_id", ev.tool_id}});
    } else if (ev.type == "tool_use_end") {
      if (auto it = by_id.find(ev.tool_id); it != by_id.end()) {
        it->second->tool_input = ev.tool_input;
      } else {
        response.content.push_back(std::make_shared<providers::ContentBlock>(
            providers::ContentBlock::ToolUse(ev.tool_id, ev.tool_name, ev.tool_input)));
      }
    } else if (ev.type == "message_end") {
      if (!ev.stop_reason.empty()) response.stop_reason = ev.stop_reason;
      response.model = ev.model;
      if (!ev.intent.empty()) {
        send({{"type", "model_info"}, {"model", ev.model}, {"intent", ev.intent}, {"gateway", ev.gateway}});
      }
    } else if (ev.type == "error") {
      return Error(ev.text);
    }
  }
  flush_cleaner();
  return response;
}

// Repeats a failed round at most once, and just for transient and rate-limit errors. Other errors
// come back unchanged, and the second try's result is final whatever it is.
Result<ProxyResponse> ChatHandler::StreamResponseWithRetryTools(const ContextPtr& ctx,
                                                                const std::shared_ptr<providers::Provider>& provider,
                                                                const std::vector<providers::Message>& messages,
                                                                const SendFunc& send,
                                                                const std::string& conversation_id,
                                                                const std::vector<providers::ToolSchema>* tools) {
  auto first = StreamResponseWithTools(ctx, provider, messages, send, conversation_id, tools);
  if (first.ok()) return first;
  // A stopped turn breaks its own stream: that is no provider fault and nothing is retried.
  if (ctx->Done()) return *ctx->Err();
  auto kind = first.error().kind();
  if (kind != Error::Kind::kTransient && kind != Error::Kind::kRateLimit) return first;
  std::chrono::milliseconds delay;
  {
    // The lock covers just the read; the wait below runs without it.
    std::lock_guard lock(mu_);
    delay = retry_delay_;
  }
  log::Warn("Provider error, retrying after delay",
            {{"error", first.error()}, {"delay", fmt::format("{}s", static_cast<double>(delay.count()) / 1000.0)}});
  send({{"type", "retry_notice"}, {"message", "Connection issue, retrying..."}});
  if (!Sleep(ctx, delay)) return *ctx->Err();
  // The failed try may already have shown part of a reply. This chat_start makes HandleChat's
  // `tracked` sender forget that text, so a later stop keeps the second try's words alone.
  send({{"type", "chat_start"}, {"conversation_id", conversation_id}});
  return StreamResponseWithTools(ctx, provider, messages, send, conversation_id, tools);
}

// Runs a turn from question to final answer. Each round sends the stored history, stores the
// reply, runs the tools it asks for and stores their results as a user message, which the next
// round's request then includes. The turn is complete when a reply asks for no tools or the rounds
// run out. Stops and provider errors return an error without sending chat_end.
Status ChatHandler::HandleChat(const ContextPtr& ctx, const SendFunc& send, const std::string& text,
                               const std::string& conversation_id) {
  std::shared_ptr<providers::Provider> provider;
  std::string website;
  LessonHooks hooks;
  std::shared_ptr<session::ToolExecutor> executor;
  {
    // Copied once, so the turn keeps the same provider, hooks and executor to its end even if they
    // are replaced meanwhile.
    std::lock_guard lock(mu_);
    provider = provider_;
    website = website_;
    hooks = hooks_;
    executor = tool_executor_;
  }
  if (!provider) {
    if (website.empty())
      return Error("no AI provider configured. Sign in for cloud AI, or install Ollama for local AI");
    return Errorf("no AI provider configured. Sign in at {} for cloud AI, or install Ollama for local AI", website);
  }

  // The turn writes only into the conversation it started in: once that is cleared or
  // replaced (New Chat, a loaded session), it no longer holds the turn's question, and what
  // the turn still has is dropped, never added to the conversation that took its place.
  // Stopped before it began (its conversation replaced first): the question is not added
  // to the one that took its place.
  if (ctx->Done()) return *ctx->Err();
  // This block's pointer identifies the turn. The store shares blocks with the lists it returns,
  // so comparing pointers finds this very question, and the same words typed in another
  // conversation do not match.
  auto question = std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(text));
  conversations_->AddQuestion(conversation_id, {question});
  auto still_ours = [&] {
    // Uses the full list, since the windowed one could leave the question out. The search starts
    // at the newest message because the question is normally near the end.
    auto all = conversations_->GetAllMessages(conversation_id);
    for (auto m = all.rbegin(); m != all.rend(); ++m) {
      for (const auto& b : m->content) {
        if (b == question) return true;
      }
    }
    return false;
  };
  auto add = [&](const std::string& role, std::vector<std::shared_ptr<providers::ContentBlock>> content) {
    if (!still_ours()) {
      log::Warn("Turn's reply dropped: its conversation was replaced", {{"conversation_id", conversation_id}});
      return false;
    }
    conversations_->AddMessage(conversation_id, role, std::move(content));
    return true;
  };
  // What the page was shown of the round streaming now: a stopped turn keeps it as a reply
  // that was cut, as the page does, so the model's next request agrees with the screen.
  std::string shown;
  SendFunc outer = send;
  SendFunc tracked = [&outer, &shown, &ctx](const Json& message) {
    const std::string type = message.value("type", "");
    if (type == "chat_start") shown.clear();
    // Chunks sent after a stop are still forwarded but not recorded, so `shown` ends where the
    // turn was stopped.
    if (type == "chat_chunk" && !ctx->Done()) {
      if (const Json* content = Find(message, "content"); content && content->is_string()) {
        shown += content->get<std::string>();
      }
    }
    outer(message);
  };
  auto keep_cut = [&] {
    if (shown.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return;
    if (add("assistant", {std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(shown))})) {
      log::Info("Stopped turn's shown reply kept", {{"conversation_id", conversation_id}, {"bytes", shown.size()}});
    }
  };
  const SendFunc& send_on = tracked;
  // The conversation was replaced under a turn not stopped: its page still waits for an end.
  auto replaced = [&]() -> Status {
    if (ctx->Done()) return *ctx->Err();
    send_on({{"type", "chat_end"}, {"conversation_id", conversation_id}});
    return Status::Ok();
  };
  // The batch hook runs with the question already stored. If it returns an outcome, that ends the
  // turn before any model round.
  if (hooks.batch) {
    if (auto outcome = hooks.batch(ctx, send_on, text, conversation_id)) return *outcome;
  }

  send_on({{"type", "chat_start"}, {"conversation_id", conversation_id}});
  // Lives for the whole turn, so a call repeated in a later round is refused just like one
  // repeated within the same reply.
  std::set<std::string> executed;
  bool next_step_called = false;
  bool cancelled = false;

  for (int round = 0; round < kMaxRounds; ++round) {
    if (ctx->Done()) return *ctx->Err();
    // A round is never sent the history of a conversation that replaced this one.
    if (!still_ours()) {
      log::Warn("Turn ended: its conversation was replaced", {{"conversation_id", conversation_id}});
      return replaced();
    }
    if (auto* hint = provider->IntentHints()) {
      // Round 0 sets an empty hint because the provider object outlives the turn; later rounds,
      // which follow tool results, are hinted "execute".
      hint->SetIntentHint(round == 0 ? "" : "execute");
    }
    auto history = conversations_->GetMessages(conversation_id);
    // The list is new but its blocks are the store's own, so shortening them needs the store for
    // its lock. Repair comes last and so works on the windowed, shortened list.
    TruncateHistoricalToolResults(history, conversations_.get());
    history = RepairOrphanedToolUse(history);
    log::Info("Chat round", {{"round", round},
                             {"provider", provider->Name()},
                             {"messages", history.size()},
                             {"lesson", conversations_->GetActiveLesson(conversation_id)}});

    auto reply = StreamResponseWithRetryTools(ctx, provider, history, send_on, conversation_id, nullptr);
    if (!reply.ok()) {
      // Just a stopped turn keeps its partial text. After a provider failure the question stays in
      // the history without a reply.
      if (ctx->Done()) keep_cut();
      return reply.error();
    }
    if (!Visible(reply->content)) {
      log::Warn("Empty LLM response (no visible content)", {{"round", round},
                                                            {"provider", provider->Name()},
                                                            {"model", reply->model},
                                                            {"stop_reason", reply->stop_reason},
                                                            {"blocks", reply->content.size()}});
      send_on({{"type", "chat_chunk"}, {"content", kEmptyReplyText}, {"conversation_id", conversation_id}});
      // The fallback is stored as well as shown, so the history matches the page. It holds no tool
      // use, so the loop ends in this round.
      reply->content = {std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(kEmptyReplyText))};
    }
    // Stored before any tool runs, so the tool uses precede their results in the history.
    if (!add("assistant", reply->content)) return replaced();

    std::vector<std::shared_ptr<providers::ContentBlock>> uses;
    for (const auto& b : reply->content) {
      if (b->type == "tool_use") uses.push_back(b);
    }
    if (uses.empty()) break;

    std::vector<std::shared_ptr<providers::ContentBlock>> results;
    // Each tool use gets exactly one result, including cancelled, duplicate and failed calls. A
    // skipped result would leave its tool use unanswered in the history.
    for (const auto& use : uses) {
      Json args = use->tool_input.is_object() ? use->tool_input : Json::object();
      Json result;
      // Once set, this holds for the remaining calls of the reply, while calls that already ran
      // keep their real results.
      if (!cancelled && ctx->Done()) cancelled = true;
      if (cancelled) {
        result = {{"status", "error"}, {"message", "cancelled"}};
        results.push_back(std::make_shared<providers::ContentBlock>(
            providers::ContentBlock::ToolResult(use->tool_id, WriteJson(result), false)));
        continue;
      }
      // Read-only tools may be repeated with the same arguments; the duplicate check covers the
      // others.
      if (!ReadOnlyTools().count(use->tool_name)) {
        std::string key = CanonicalToolCallKey(use->tool_name, args);
        if (executed.count(key)) {
          log::Warn("Duplicate tool call detected", {{"tool", use->tool_name}, {"args", WriteJson(args)}});
          result = {{"status", "error"},
                    {"message", "You already called " + use->tool_name +
                                    " with these exact arguments in this conversation turn. Use different "
                                    "parameters or move on."}};
          send_on(
              {{"type", "tool_result"}, {"tool", use->tool_name}, {"tool_use_id", use->tool_id}, {"result", result}});
          results.push_back(std::make_shared<providers::ContentBlock>(
              providers::ContentBlock::ToolResult(use->tool_id, WriteJson(result), false)));
          continue;
        }
        // Recorded before the call runs, so a call that fails also counts and cannot be repeated
        // unchanged in this turn.
        executed.insert(key);
      }
      log::Info("Executing tool", {{"tool", use->tool_name}, {"args", WriteJson(args)}});
      if (!executor) {
        result = {{"status", "error"}, {"message", "Tool execution not yet available"}};
      } else {
        // Each call has its own 30-second limit under the turn's context, so time spent on one
        // tool does not shorten the next.
        auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
        auto valued = Context::WithValue(call_ctx, session::kAppModeKey, TurnMode(ctx));
        auto outcome = executor->CallTool(valued, use->tool_name, args);
        cancel();
        // A failed call does not end the turn: the model receives the error as the tool's result
        // and can react in the next round.
        result = outcome.ok() ? *outcome : Json{{"status", "error"}, {"message", outcome.error().text()}};
      }
      log::Info("Tool result", {{"tool", use->tool_name}, {"status", DisplayValue(result.value("status", Json()))}});
      send_on({{"type", "tool_result"}, {"tool", use->tool_name}, {"tool_use_id", use->tool_id}, {"result", result}});
      if (hooks.after_tool) hooks.after_tool(ctx, send_on, conversation_id, result, *use, next_step_called);
      results.push_back(std::make_shared<providers::ContentBlock>(
          providers::ContentBlock::ToolResult(use->tool_id, WriteJson(result), false)));
    }
    // Stored before the cancelled check below, so even a stopped turn leaves its tool uses
    // answered.
    if (!add("user", results)) return replaced();
    if (cancelled) return *ctx->Err();
    send_on({{"type", "chat_start"}, {"conversation_id", conversation_id}});
  }

  // Reached after a final reply or the last allowed round; stops, errors and replaced
  // conversations have returned earlier.
  if (hooks.auto_complete) hooks.auto_complete(ctx, send_on, conversation_id, next_step_called);
  send_on({{"type", "chat_end"}, {"conversation_id", conversation_id}});
  return Status::Ok();
}

}  // namespace velarion::chat
