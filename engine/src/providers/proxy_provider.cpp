/*
 * Posts a conversation as one JSON request and turns the event-stream reply into StreamEvents on a
 * bounded channel. StreamChat builds the body, sends it and sorts out failures on the caller's
 * thread; once status 200 arrives it hands the reply to a background task, which runs
 * ParseAnthropicStream over the SSE reader's output and then closes both channels and the body.
 * The task works on its own copies and shared pointers, so a stream does not need the provider
 * object to stay alive. The intent hint is the one value that changes after construction, and a
 * mutex guards it.
 */
#include "providers/proxy_provider.h"

#include <map>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "providers/sse.h"

namespace velarion::providers {
namespace {

// Strikes the sign-in token from texts that may echo it (a server's error body, an
// upstream body, a URL a client sent) before they are logged or shown. Bodies are struck
// before they are cut, so a cut never leaves a fragment of the token behind.
class TokenStriker {
 public:
  explicit TokenStriker(std::string token) : token_(std::move(token)) {}

  std::string operator()(std::string_view text) const {
    std::string out(text);
    // An empty token would match at every position, and since each match inserts text the loop
    // would never reach the end.
    if (token_.empty()) return out;
    for (size_t at = 0; (at = out.find(token_, at)) != std::string::npos;) {
      out.replace(at, token_.size(), "[redacted]");
      // Ten is the length of "[redacted]". Resuming after the insert keeps a token that occurs
      // inside the marker from matching it again: with the token "red", "a red b" becomes "a
      // [redacted] b" and the search goes on at 12.
      at += 10;
    }
    return out;
  }

 private:
  std::string token_;
};

std::string Cut(const std::string& text, size_t max_bytes) { return std::string(CutUtf8(text, max_bytes)); }

Json CacheMarker(bool one_hour) {
  Json marker = {{"type", "ephemeral"}};
  if (one_hour) marker["ttl"] = "1h";
  return marker;
}

// A type outside the three below goes out as its "type" alone, and its other fields are dropped.
Json BlockToMap(const ContentBlock& block) {
  Json m = {{"type", block.type}};
  if (block.type == "text") {
    m["text"] = block.text;
  } else if (block.type == "tool_use") {
    m["id"] = block.tool_id;
    m["name"] = block.tool_name;
    m["input"] = block.tool_input;
  } else if (block.type == "tool_result") {
    m["tool_use_id"] = block.tool_use_id;
    m["content"] = block.content;
    if (block.is_error) m["is_error"] = true;
  }
  return m;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The block a delta or stop belongs to: its own "index", else the block that started last.
int64_t IndexOf(const Json& event, int64_t current) {
  // A non-numeric index such as "4" or null also falls back to current; JsonInt alone would turn
  // it into 0 and could hit the wrong block.
  const Json* index = Find(event, "index");
  if (index && index->is_number()) return JsonInt(event, "index");
  return current;
}

struct ToolBlockInfo {
  std::string id;
  std::string name;
};

// Turns the Anthropic event stream into StreamEvents. Returns when the SSE stream ends,
// at "[DONE]", or as soon as the consumer is gone.
void ParseAnthropicStream(SSEChannel& in, EventChannel& out, const ContextPtr& ctx, const std::string& configured_model,
                          const TokenStriker& strike) {
  std::map<int64_t, std::string> inputs;  // block index -> tool input text so far
  std::map<int64_t, ToolBlockInfo> tool_blocks;
  // No block has started yet, so an input delta or a stop without an index finds no entry under -1
  // and does nothing.
  int64_t current = -1;
  // Held back until the loop ends, so that meta arriving after message_delta still counts and the
  // end is the last event sent.
  std::optional<StreamEvent> pending_end;
  std::optional<Json> meta;

  auto send = [&](StreamEvent ev) { return Deliver(out, std::move(ev), ctx); };

  while (auto sse = NextSSEEvent(in, out)) {
    if (sse->event == "velarion_meta") {
      auto parsed = ParseJson(sse->data);
      if (!parsed.ok() || !parsed->is_object()) {
        log::Warn("Failed to parse velarion_meta",
                  {{"error", parsed.ok() ? std::string("not a JSON object") : strike(parsed.error().text())}});
        continue;
      }
      if (!meta) meta = Json::object();
      // Later meta overwrites key by key and leaves the rest: {"model":"haiku","intent":"chat"}
      // followed by {"intent":"execute"} gives model haiku with intent execute.
      for (auto& [key, value] : parsed->items()) (*meta)[key] = value;
      continue;
    }
    // Tested before the parse below, because the bare marker is not valid JSON and would be logged
    // as malformed.
    if (TrimSpace(sse->data) == "[DONE]") break;

    auto parsed = ParseJson(sse->data);
    if (!parsed.ok() || !parsed->is_object()) {
      log::Warn("Malformed SSE data", {{"data", Cut(strike(sse->data), 200)}});
      continue;
    }
    const Json& event = *parsed;

    // An event with an "error" member is handled here whatever its "type" says, and reading then
    // goes on with the next event.
    if (const Json* error = Find(event, "error")) {
      if (!error->is_object()) continue;
      std::string message = ExtractErrorMessage(*error);
      const Json* upstream = Find(*error, "upstream_body");
      if (upstream && upstream->is_string() && !upstream->get<std::string>().empty()) {
        std::string upstream_body = strike(upstream->get<std::string>());
        log::Error("Upstream API error", {{"message", strike(message)}, {"upstream_body", Cut(upstream_body, 2000)}});
        message = fmt::format("{} \u2014 {}", message, Cut(upstream_body, 500));
      }
      // The search covers the appended upstream excerpt too. A match sends the text without the
      // "AI service error: " prefix, so "Exceeded Rate_Limit for model" passes through as it came.
      bool rate_limited =
          message.find("429") != std::string::npos || AsciiLower(message).find("rate_limit") != std::string::npos;
      StreamEvent ev;
      ev.type = "error";
      ev.text = strike(rate_limited ? message : "AI service error: " + message);
      if (!send(std::move(ev))) return;
      continue;
    }

    std::string type = GetString(event, "type");
    if (type == "content_block_start") {
      // Recorded for every block type: after a text block starts, an input delta without an index
      // points at that block and is dropped instead of joining an earlier tool's input.
      current = JsonInt(event, "index");
      const Json* block = Find(event, "content_block");
      if (block && block->is_object() && GetString(*block, "type") == "tool_use") {
        ToolBlockInfo info{GetString(*block, "id"), GetString(*block, "name")};
        tool_blocks[current] = info;
        // Creates the entry even if no input follows, so the stop still yields an end event, and
        // empties what an unfinished block with the same index left.
        inputs[current].clear();
        StreamEvent ev;
        ev.type = "tool_use_start";
        ev.tool_name = info.name;
        ev.tool_id = info.id;
        if (!send(std::move(ev))) return;
      }
    } else if (type == "content_block_delta") {
      int64_t index = IndexOf(event, current);
      const Json* delta = Find(event, "delta");
      std::string delta_type = delta ? GetString(*delta, "type") : std::string();
      if (delta_type == "text_delta") {
        StreamEvent ev;
        ev.type = "text_delta";
        ev.text = GetString(*delta, "text");
        if (!send(std::move(ev))) return;
      } else if (delta_type == "input_json_delta") {
        // Only a started tool_use block collects input; a stray delta for a text block is
        // dropped rather than turned into a call nobody announced.
        if (auto it = inputs.find(index); it != inputs.end()) it->second += GetString(*delta, "partial_json");
      }
    } else if (type == "content_block_stop") {
      int64_t index = IndexOf(event, current);
      auto it = inputs.find(index);
      // A text block's stop, or a second stop for the same tool block, has no entry here and sends
      // nothing.
      if (it == inputs.end()) continue;
      std::string text = std::move(it->second);
      inputs.erase(it);
      // The end event carries an object in every case: missing input and unreadable input both
      // leave {}.
      Json input = Json::object();
      if (!text.empty()) {
        auto args = ParseJson(text);
        if (args.ok() && args->is_object()) {
          input = std::move(*args);
        } else {
          log::Warn("Malformed tool input",
                    {{"index", static_cast<long long>(index)}, {"input", Cut(strike(text), 200)}});
        }
      }
      ToolBlockInfo info;
      if (auto b = tool_blocks.find(index); b != tool_blocks.end()) {
        info = std::move(b->second);
        tool_blocks.erase(b);
      }
      StreamEvent ev;
      ev.type = "tool_use_end";
      ev.tool_name = info.name;
      ev.tool_id = info.id;
      ev.tool_input = std::move(input);
      if (!send(std::move(ev))) return;
    } else if (type == "message_delta") {
      std::string stop_reason;
      if (const Json* delta = Find(event, "delta")) stop_reason = GetString(*delta, "stop_reason");
      StreamEvent ev;
      ev.type = "message_end";
      ev.stop_reason = stop_reason.empty() ? "end_turn" : stop_reason;
      // A later message_delta replaces an earlier one: "max_tokens" followed by "tool_use" ends
      // with "tool_use".
      pending_end = std::move(ev);
    }
  }

  if (!pending_end) return;
  pending_end->model = configured_model;
  if (meta) {
    std::string model = GetString(*meta, "model");
    // An empty or missing model in the meta keeps the configured one, which may itself be empty.
    if (!model.empty()) pending_end->model = model;
    pending_end->intent = GetString(*meta, "intent");
    pending_end->gateway = GetBool(*meta, "gateway");
  }
  send(std::move(*pending_end));
}

}  // namespace

ProxyProvider::ProxyProvider(std::string proxy_url, std::string auth_token, std::string model,
                             std::chrono::milliseconds timeout)
    : proxy_url_(std::move(proxy_url)),
      auth_token_(std::move(auth_token)),
      model_(std::move(model)),
      client_(timeout) {}

// A request does not clear the hint: it goes out with every StreamChat until it is set again.
void ProxyProvider::SetIntentHint(std::string hint) {
  std::lock_guard lock(mu_);
  intent_hint_ = std::move(hint);
}

std::string ProxyProvider::IntentHint() const {
  std::lock_guard lock(mu_);
  return intent_hint_;
}

Json ProxyProvider::RequestBody(const std::vector<Message>& messages, const std::vector<ToolSchema>& tools,
                                const std::string& system) const {
  Json system_block = {{"type", "text"}, {"text", system}, {"cache_control", CacheMarker(true)}};
  Json tool_list = Json::array();
  for (const auto& tool : tools) {
    tool_list.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  }
  // The marker on the last tool covers the whole list before it; an empty list has no last element
  // to mark.
  if (!tool_list.empty()) tool_list.back()["cache_control"] = CacheMarker(true);

  Json body = Json::object();
  // Sent as configured: an empty model goes out as "", not as the "auto" that ModelID reports.
  body["model"] = model_;
  body["max_tokens"] = kMaxTokens;
  body["system"] = Json::array({system_block});
  body["messages"] = MessagesToMaps(messages);
  body["tools"] = std::move(tool_list);
  body["stream"] = true;
  if (std::string hint = IntentHint(); !hint.empty()) body["intent_hint"] = hint;
  return body;
}

Result<std::shared_ptr<EventChannel>> ProxyProvider::StreamChat(const ContextPtr& ctx,
                                                                const std::vector<Message>& messages,
                                                                const std::vector<ToolSchema>& tools,
                                                                const std::string& system) {
  TokenStriker strike(auth_token_);
  // WriteJson cannot fail: text is repaired and numbers that JSON cannot hold become null.
  std::string payload = WriteJson(RequestBody(messages, tools, system));
  log::Debug("Proxy request", {{"url", strike(proxy_url_)},
                               {"model", model_},
                               {"tools", tools.size()},
                               {"messages", messages.size()},
                               {"payload_bytes", payload.size()}});

  auto request = NewPostRequest(proxy_url_, std::move(payload),
                                {{"Authorization", "Bearer " + auth_token_},
                                 {"Content-Type", "application/json"},
                                 {"Accept", "text/event-stream, application/json"}});
  if (!request.ok()) return Errorf("create request: {}", strike(request.error().text()));

  auto response = client_.Post(ctx, *request);
  if (!response.ok()) {
    return TransientError(
        fmt::format("Cannot reach the Velarion proxy at {}: {}", strike(proxy_url_), strike(response.error().text())));
  }
  // Other 2xx codes count as failures too; a 204, for instance, ends as a ChatError.
  if (response->status != 200) {
    log::Warn("Proxy HTTP error", {{"status", response->status}, {"url", strike(proxy_url_)}});
    std::string body = ReadAtMost(*response->body, kMaxErrorBody);
    return HandleHTTPError(response->status, body);
  }

  auto events = std::make_shared<EventChannel>(kEventChannelCapacity);
  std::shared_ptr<HttpBody> body = response->body;
  auto sse = ParseSSE(body, ctx);
  // The lambda does not capture this, because the task can outlive the provider; model and strike
  // are copies for the same reason.
  StartStreamTask([ctx, events, sse, body, model = model_, strike] {
    ParseAnthropicStream(*sse, *events, ctx, model, strike);
    // Closing our input tells the SSE reader to stop even when it is blocked on a full
    // channel; closing the body aborts a transfer the reader is still waiting on.
    sse->Close();
    body->Close();
    events->Close();
  });
  return events;
}

// 401 and 429 return before the error-level logs, so for them only the caller's warning is
// written. A status from 500 up keeps its body out of the returned text and in the log only.
Error ProxyProvider::HandleHTTPError(int status, const std::string& raw_body) const {
  TokenStriker strike(auth_token_);
  std::string body = strike(raw_body);
  if (status == 401) return ChatError("Authentication failed. Please log in again.");
  if (status == 429) return RateLimitError("Rate limited. Please wait a moment and try again.");
  if (status >= 500) {
    log::Error("Proxy server error", {{"status", status}, {"body", Cut(body, 2000)}});
    return TransientError(fmt::format("Proxy server error ({})", status));
  }
  log::Error("Proxy error", {{"status", status}, {"body", Cut(body, 2000)}});
  return ChatError(fmt::format("Proxy error ({}): {}", status, ExtractHTTPErrorMessage(body)));
}

Json MessagesToMaps(const std::vector<Message>& messages) {
  Json out = Json::array();
  // With n = 3 message 1 carries the marker, with n = 5 message 3; with one or two messages none
  // does.
  const size_t n = messages.size();
  for (size_t i = 0; i < n; ++i) {
    const Message& msg = messages[i];
    // The second-to-last message closes the prefix the cloud may cache: everything up to
    // it is the same in the next round.
    bool breakpoint = n >= 3 && i == n - 2;
    Json content;
    if (msg.content.size() == 1 && msg.content[0] && msg.content[0]->type == "text" && msg.role != "assistant") {
      const std::string& text = msg.content[0]->text;
      // A plain string has no place for cache_control, so the marked message becomes a list of one
      // block.
      if (breakpoint) {
        content = Json::array({Json{{"type", "text"}, {"text", text}, {"cache_control", CacheMarker(false)}}});
      } else {
        content = text;
      }
    } else {
      content = Json::array();
      for (const auto& block : msg.content) {
        if (block) content.push_back(BlockToMap(*block));
      }
      // A marked message without blocks goes out without a marker, since there is no last element
      // to hold it.
      if (breakpoint && !content.empty()) content.back()["cache_control"] = CacheMarker(false);
    }
    out.push_back({{"role", msg.role}, {"content", std::move(content)}});
  }
  return out;
}

int64_t JsonInt(const Json& object, std::string_view key) {
  const Json* v = Find(object, key);
  if (!v) return 0;
  // Parsed non-negative integers are stored as unsigned, so 3 takes the route through double;
  // get<int64_t> on an unsigned value beyond the int64_t range would wrap to a negative number.
  if (v->is_number_integer()) return v->is_number_unsigned() ? TruncToInt64(v->get<double>()) : v->get<int64_t>();
  if (v->is_number_float()) return TruncToInt64(v->get<double>());
  return 0;
}

std::string ExtractHTTPErrorMessage(std::string_view body) {
  auto parsed = ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    if (const Json* error = Find(*parsed, "error"); error && error->is_object()) {
      std::string message = GetString(*error, "message");
      // An empty message tells the user nothing, so that case falls through to the raw body.
      if (!message.empty()) return message;
    }
  }
  return std::string(CutUtf8(body, 500));
}

}  // namespace velarion::providers
