/*
 * Turns a conversation into an OpenAI-format chat request, posts it and converts the streamed
 * answer into StreamEvents. StreamChat builds and sends the body; a status other than 200 becomes
 * an Error through the virtual hooks of the concrete provider. On 200, ParseSSE splits the body
 * into events and a background task runs ParseOpenAISSE, which decodes them with DecodeChunk,
 * gathers tool-call fragments until a finish reason arrives and fills the channel that StreamChat
 * returns. The closing message_end is held back until the input ends, so that late metadata can
 * still change it.
 */
#include "providers/openai_provider.h"

#include <map>
#include <optional>
#include <random>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace velarion::providers {
namespace {

std::string Cut(std::string_view text, size_t max_bytes) { return std::string(CutUtf8(text, max_bytes)); }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Works from left to right, going on after each inserted mark so that the mark itself is not
// searched. The empty check matters: an empty needle is found at every position and would insert
// marks without end.
std::string StrikeSecret(std::string_view text, const std::string& secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos;) {
    out.replace(at, secret.size(), "[redacted]");
    at += 10;
  }
  return out;
}

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Some OpenAI-compatible servers (Ollama among them) stream tool calls without ids; the
// conversation needs one to bind the result to its call.
std::string NewCallID() {
  static const char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t bits = rng();
  std::string id = "call_";
  // Uses the low 32 bits as eight hex digits, lowest first: bits ending in 0x1234abcd give
  // "call_dcba4321".
  for (int i = 0; i < 8; ++i) id += kHex[(bits >> (4 * i)) & 0xF];
  return id;
}

// One tool-call fragment of a delta.
struct ToolFragment {
  int64_t index = 0;
  // arguments is a slice of JSON text and usually parses only once all slices are joined.
  std::string id, name, arguments;
};

// The members of one stream chunk that the parser reads.
struct Chunk {
  std::string model;
  std::optional<Json> error;
  bool has_choice = false;
  std::string content;
  std::vector<ToolFragment> tool_calls;
  // Unset for null or a missing member; a value makes the parser end the pending calls.
  std::optional<std::string> finish_reason;
};

// Absent and null read as empty; another type than text makes the chunk unreadable.
bool ReadText(const Json& object, const char* key, std::string& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A member that must be an object (or absent/null, then nullptr); false on another type.
bool ReadObject(const Json& object, const char* key, const Json*& out) {
  out = nullptr;
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

// The chunk, or nullopt when the data does not have the chunk's shape.
std::optional<Chunk> DecodeChunk(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  Chunk chunk;
  if (!ReadText(data, "model", chunk.model)) return std::nullopt;
  const Json* error = nullptr;
  if (!ReadObject(data, "error", error)) return std::nullopt;
  if (error) chunk.error = *error;
  const Json* choices = Find(data, "choices");
  if (!choices || choices->is_null()) return chunk;
  if (!choices->is_array()) return std::nullopt;
  if (choices->empty()) return chunk;
  // Only the first choice is decoded; the service never sends more for n = 1.
  const Json& choice = (*choices)[0];
  if (!choice.is_object() && !choice.is_null()) return std::nullopt;
  chunk.has_choice = true;
  if (choice.is_null()) return chunk;
  const Json* delta = nullptr;
  if (!ReadObject(choice, "delta", delta)) return std::nullopt;
  if (delta) {
    if (!ReadText(*delta, "content", chunk.content)) return std::nullopt;
    const Json* calls = Find(*delta, "tool_calls");
    if (calls && !calls->is_null()) {
      if (!calls->is_array()) return std::nullopt;
      for (const auto& call : *calls) {
        if (!call.is_object()) return std::nullopt;
        ToolFragment f;
        if (const Json* index = Find(call, "index"); index && !index->is_null()) {
          if (!index->is_number_integer()) return std::nullopt;
          // An unsigned index beyond INT64_MAX is clamped, since a plain cast would make it
          // negative and sort it ahead of the other calls.
          f.index = index->is_number_unsigned()
                        ? static_cast<int64_t>(std::min<uint64_t>(index->get<uint64_t>(), INT64_MAX))
                        : index->get<int64_t>();
        }
        if (!ReadText(call, "id", f.id)) return std::nullopt;
        const Json* function = nullptr;
        if (!ReadObject(call, "function", function)) return std::nullopt;
        if (function && (!ReadText(*function, "name", f.name) || !ReadText(*function, "arguments", f.arguments))) {
          return std::nullopt;
        }
        chunk.tool_calls.push_back(std::move(f));
      }
    }
  }
  if (const Json* finish = Find(choice, "finish_reason"); finish && !finish->is_null()) {
    if (!finish->is_string()) return std::nullopt;
    chunk.finish_reason = finish->get<std::string>();
  }
  return chunk;
}

// A call being put together from its fragments: the arguments grow by appending, a later name
// replaces the earlier one.
struct PendingToolCall {
  std::string id, name, arguments;
};

// Null blocks and other types are left out. The separator depends on the first flag, not on the
// output being empty, so the texts "" and "a" give " a".
std::string JoinTexts(const Message& m) {
  std::string out;
  bool first = true;
  for (const auto& b : m.content) {
    if (!b || b->type != "text") continue;
    if (!first) out += ' ';
    out += b->text;
    first = false;
  }
  return out;
}

}  // namespace

// Messages without content vanish, and one user message can become several: two tool results make
// two "tool" messages, each bound to its call by tool_call_id.
Json ConvertMessagesToOpenAI(const std::vector<Message>& messages, const std::string& system) {
  Json out = Json::array();
  out.push_back({{"role", "system"}, {"content", system}});
  for (const auto& m : messages) {
    if (m.role == "user") {
      if (m.content.empty()) continue;
      if (m.content[0] && m.content[0]->type == "tool_result") {
        // Every block answers a call here; the error mark has no place in this format.
        for (const auto& b : m.content) {
          out.push_back({{"role", "tool"},
                         {"tool_call_id", b ? b->tool_use_id : std::string()},
                         {"content", b ? b->content : std::string()}});
        }
        continue;
      }
      out.push_back({{"role", "user"}, {"content", JoinTexts(m)}});
    } else if (m.role == "assistant") {
      if (m.content.empty()) continue;
      // The copy is needed: the trimmed view points into a temporary that dies with this
      // statement.
      std::string text(TrimSpace(JoinTexts(m)));
      Json calls = Json::array();
      for (const auto& b : m.content) {
        if (!b || b->type != "tool_use") continue;
        // The format wants arguments as a string holding JSON, not as a nested object.
        calls.push_back({{"id", b->tool_id},
                         {"type", "function"},
                         {"function", {{"name", b->tool_name}, {"arguments", WriteJson(b->tool_input)}}}});
      }
      // An assistant turn that only called tools, or whose text is blank, gets null content.
      Json msg = {{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
    } else if (m.content.size() == 1 && m.content[0] && m.content[0]->type == "text") {
      // Other roles pass only as a single text block; a message in another shape adds nothing to
      // the request.
      out.push_back({{"role", m.role}, {"content", m.content[0]->text}});
    }
  }
  return out;
}

// Takes each event down one path: [DONE], metadata, an error event, unreadable data or a chunk.
// Errors are passed on without ending the loop, which stops when NextSSEEvent yields nothing or a
// send fails. message_end goes out last, and only when some chunk gave a finish reason.
void ParseOpenAISSE(SSEChannel& in, EventChannel& out, const ContextPtr& ctx, const std::string& model,
                    const std::string& display_name, const std::string& secret) {
  auto strike = [&secret](std::string_view text) { return StrikeSecret(text, secret); };
  auto send = [&](StreamEvent ev) { return Deliver(out, std::move(ev), ctx); };
  auto send_error = [&](std::string text) {
    StreamEvent ev;
    ev.type = "error";
    ev.text = strike(text);
    return send(std::move(ev));
  };

  std::map<int64_t, PendingToolCall> pending;  // ordered: calls end in index order
  bool done = false;
  std::optional<Json> meta;
  // A later finish chunk overwrites it, so at most one message_end is sent.
  std::optional<StreamEvent> pending_end;
  long long events = 0, text_chunks = 0;
  bool consumer_gone = false;

  while (auto sse = NextSSEEvent(in, out)) {
    std::string_view data = TrimSpace(sse->data);
    ++events;
    if (events <= 3) {
      // The secret is struck before the cut; the other way round a cut could leave part of it that
      // no longer matches.
      log::Debug("SSE event", {{"provider", display_name}, {"n", events}, {"data_prefix", Cut(strike(data), 200)}});
    }
    // Reading goes on after [DONE]: a late meta or error event still counts.
    if (data == "[DONE]") {
      done = true;
      continue;
    }
    if (sse->event == "velarion_meta") {
      auto parsed = ParseJson(data);
      if (!parsed.ok() || !parsed->is_object()) {
        log::Warn("Failed to parse velarion_meta",
                  {{"error", parsed.ok() ? std::string("not a JSON object") : strike(parsed.error().text())}});
        continue;
      }
      if (!meta) meta = Json::object();
      // Several metadata events merge key by key and the last value wins: {"model":"a"} followed
      // by {"model":"b","intent":"x"} leaves model b and intent x.
      for (auto& [key, value] : parsed->items()) (*meta)[key] = value;
      continue;
    }
    if (sse->event == "error") {
      auto parsed = ParseJson(data);
      if (!parsed.ok() || !parsed->is_object()) continue;
      std::string message = ExtractErrorMessage(*parsed);
      // The wording picks the prefix: "HTTP 429" or "Quota exceeded" is announced as a rate limit,
      // anything else as a proxy error.
      bool limited = Contains(message, "429") || Contains(AsciiLower(message), "quota");
      if (!send_error(display_name + (limited ? " rate limit: " : " proxy error: ") + message)) {
        consumer_gone = true;
        break;
      }
      continue;
    }

    auto parsed = ParseJson(data);
    std::optional<Chunk> chunk;
    if (parsed.ok()) chunk = DecodeChunk(*parsed);
    if (!chunk) {
      log::Warn("Malformed SSE data", {{"data", Cut(strike(data), 200)}});
      continue;
    }
    // Checked before the done test below, so an error arriving after [DONE] is still passed on.
    if (chunk->error) {
      std::string message = ExtractErrorMessage(*chunk->error);
      bool limited = Contains(message, "429") || Contains(AsciiLower(message), "rate_limit");
      if (!send_error(display_name + (limited ? " rate limit: " : " proxy error: ") + message)) {
        consumer_gone = true;
        break;
      }
      continue;
    }
    if (done || !chunk->has_choice) continue;

    if (!chunk->content.empty()) {
      StreamEvent ev;
      ev.type = "text_delta";
      ev.text = chunk->content;
      ++text_chunks;
      if (!send(std::move(ev))) {
        consumer_gone = true;
        break;
      }
    }
    for (auto& f : chunk->tool_calls) {
      // A new index opens a call and an index seen before continues it. The pieces {"p": and 1}
      // sent under index 0 thus end up as {"p":1}.
      auto it = pending.find(f.index);
      if (it == pending.end()) {
        // Arguments start empty even when this fragment has some: the append after this branch
        // adds them for new and known calls alike, so copying them here would double them.
        PendingToolCall call{f.id.empty() ? NewCallID() : f.id, f.name, ""};
        it = pending.emplace(f.index, std::move(call)).first;
        if (!f.name.empty()) {
          StreamEvent ev;
          ev.type = "tool_use_start";
          ev.tool_name = it->second.name;
          // Taken from the stored call, so a generated id is the same in the start and end events.
          ev.tool_id = it->second.id;
          if (!send(std::move(ev))) {
            consumer_gone = true;
            break;
          }
        }
      } else if (!f.name.empty()) {
        it->second.name = f.name;
      }
      it->second.arguments += f.arguments;
    }
    // The breaks above leave just the fragment loop; this one leaves the event loop.
    if (consumer_gone) break;

    if (chunk->finish_reason) {
      for (auto& [index, call] : pending) {
        // Stays an empty object when the arguments are missing, malformed or not an object, so the
        // call is still ended.
        Json input = Json::object();
        if (!call.arguments.empty()) {
          auto args = ParseJson(call.arguments);
          if (args.ok() && args->is_object()) {
            input = std::move(*args);
          } else {
            log::Warn("Malformed tool args", {{"tool", call.name}, {"args", Cut(strike(call.arguments), 200)}});
          }
        }
        StreamEvent ev;
        ev.type = "tool_use_end";
        ev.tool_name = call.name;
        ev.tool_id = call.id;
        ev.tool_input = std::move(input);
        if (!send(std::move(ev))) {
          consumer_gone = true;
          break;
        }
      }
      if (consumer_gone) break;
      // Keeps a second finish chunk from ending the same calls again.
      pending.clear();
      const std::string& reason = *chunk->finish_reason;
      StreamEvent end;
      end.type = "message_end";
      // Two reasons are renamed; another, such as "length", goes through unchanged.
      end.stop_reason = reason == "stop" ? "end_turn" : reason == "tool_calls" ? "tool_use" : reason;
      // Preference for the model name, lowest first: the one requested, the one in this chunk,
      // then a non-empty one from the metadata below.
      end.model = chunk->model.empty() ? model : chunk->model;
      pending_end = std::move(end);
    }
  }

  log::Info("SSE stream complete", {{"provider", display_name},
                                    {"events", events},
                                    {"text_chunks", text_chunks},
                                    {"tools", pending.size()},
                                    {"has_end", pending_end.has_value()}});
  // Without a finish reason no message_end is made up; the consumer just sees the events so far.
  if (!pending_end || consumer_gone) return;
  if (meta) {
    if (const Json* m = Find(*meta, "model"); m && m->is_string() && !m->get<std::string>().empty()) {
      pending_end->model = m->get<std::string>();
    }
    if (const Json* intent = Find(*meta, "intent"); intent && intent->is_string()) {
      pending_end->intent = intent->get<std::string>();
    }
    if (const Json* gateway = Find(*meta, "gateway"); gateway && gateway->is_boolean()) {
      pending_end->gateway = gateway->get<bool>();
    }
  }
  send(std::move(*pending_end));
}

OpenAIFormatProvider::OpenAIFormatProvider(std::string endpoint, std::string auth_token, std::string model,
                                           std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), auth_token_(std::move(auth_token)), model_(std::move(model)), client_(timeout) {}

std::string OpenAIFormatProvider::Strike(std::string_view text) const { return StrikeSecret(text, auth_token_); }

Json OpenAIFormatProvider::RequestBody(const std::vector<Message>& messages, const std::vector<ToolSchema>& tools,
                                       const std::string& system) const {
  Json body = Json::object();
  body["model"] = model_;
  body["messages"] = ConvertMessagesToOpenAI(messages, system);
  body["max_tokens"] = kMaxTokens;
  body["stream"] = true;
  // The member is left out when there are no tools instead of being sent as an empty list.
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      list.push_back(
          {{"type", "function"},
           {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(list);
  }
  return body;
}

// Blocks until the response status is known, then returns while the answer is still being
// streamed. Errors found later therefore travel as "error" events in the channel, not in the
// Result.
Result<std::shared_ptr<EventChannel>> OpenAIFormatProvider::StreamChat(const ContextPtr& ctx,
                                                                       const std::vector<Message>& messages,
                                                                       const std::vector<ToolSchema>& tools,
                                                                       const std::string& system) {
  // WriteJson cannot fail: text is repaired and numbers that JSON cannot hold become null.
  std::string payload = WriteJson(RequestBody(messages, tools, system));
  log::Debug("Chat request", {{"provider", Name()},
                              {"url", Strike(endpoint_)},
                              {"model", model_},
                              {"tools", tools.size()},
                              {"messages", messages.size()},
                              {"payload_bytes", payload.size()}});
  auto request = NewPostRequest(endpoint_, std::move(payload), Headers());
  if (!request.ok()) return Errorf("create request: {}", Strike(request.error().text()));

  auto response = client_.Post(ctx, *request);
  if (!response.ok()) {
    log::Warn("Chat request got no response", {{"provider", Name()}, {"error", Strike(response.error().text())}});
    return NoResponseError();
  }
  if (response->status != 200) {
    OnHTTPError(response->status);
    std::string body = Strike(ReadAtMost(*response->body, kMaxErrorBody));
    return HandleHTTPError(response->status, body);
  }

  auto events = std::make_shared<EventChannel>(kEventChannelCapacity);
  std::shared_ptr<HttpBody> body = response->body;
  auto sse = ParseSSE(body, ctx);
  // The task can outlive this call and the provider, so it captures copies and shared pointers and
  // never this. Name() is virtual and is therefore evaluated here.
  StartStreamTask([ctx, events, sse, body, model = model_, name = Name(), secret = auth_token_] {
    ParseOpenAISSE(*sse, *events, ctx, model, name, secret);
    // Closing our input tells the SSE reader to stop even when it is blocked on a full
    // channel; closing the body aborts a transfer the reader is still waiting on.
    sse->Close();
    body->Close();
    // Reached on every normal return of the parser, so the consumer's channel is closed even when
    // no message_end was sent.
    events->Close();
  });
  return events;
}

HttpHeaders CloudOpenAIProvider::Headers() const {
  HttpHeaders headers;
  // Without a token no Authorization is sent at all, rather than an empty bearer.
  if (!auth_token().empty()) headers.emplace_back("Authorization", "Bearer " + auth_token());
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "text/event-stream");
  return headers;
}

// Only a status of 500 or more is returned as transient; 401 and 429 have fixed texts, and the
// rest quote the service. A 503 from Gemini gives "Gemini server error (503)".
Error CloudOpenAIProvider::HandleHTTPError(int status, const std::string& body) const {
  if (status == 401) return ChatError("Authentication failed. Please sign in again.");
  if (status == 429) return RateLimitError(RateLimitText());
  if (status >= 500) {
    log::Error(Name() + " proxy server error", {{"status", status}, {"body", Cut(body, 500)}});
    return TransientError(fmt::format("{} server error ({})", Name(), status));
  }
  log::Error(Name() + " proxy error", {{"status", status}, {"body", Cut(body, 500)}});
  std::string message;
  auto parsed = ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    // Looks for a message inside an error object first and then for one at the top level.
    if (const Json* error = Find(*parsed, "error"); error && error->is_object()) message = GetString(*error, "message");
    if (message.empty()) message = GetString(*parsed, "message");
  }
  // A message the service wrote is shown whole; a raw body is cut.
  if (message.empty()) message = Cut(body, 300);
  return ChatError(fmt::format("{} error ({}): {}", Name(), status, message));
}

Error GeminiProvider::NoResponseError() const {
  return TransientError(
      "Cannot connect to Velarion cloud. Check your internet connection and try again, or use Ollama for offline AI.");
}

std::string GeminiProvider::RateLimitText() const {
  return "Gemini rate limit reached. Please wait a moment and try again.";
}

void GeminiProvider::OnHTTPError(int status) const {
  log::Warn("Gemini proxy HTTP error", {{"status", status}, {"url", Strike(endpoint())}});
}

Error GroqProvider::NoResponseError() const {
  return TransientError("Cannot connect to Velarion cloud (Groq fallback). Check your internet connection.");
}

std::string GroqProvider::RateLimitText() const {
  return "Groq rate limit reached. Please wait a moment and try again.";
}

namespace {
// "host//" becomes "host", so a path appended later does not start with a double slash.
std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

// The base class is initialised before base_url_, so its argument is built from a copy and the
// string is moved only afterwards.
OllamaProvider::OllamaProvider(std::string base_url, std::string model, std::chrono::milliseconds timeout)
    : OpenAIFormatProvider(TrimTrailingSlashes(base_url) + "/v1/chat/completions", "", std::move(model), timeout),
      base_url_(TrimTrailingSlashes(std::move(base_url))) {}

// An empty value keeps the HTTP library from adding an Accept of its own.
HttpHeaders OllamaProvider::Headers() const { return {{"Content-Type", "application/json"}, {"Accept", ""}}; }

Error OllamaProvider::NoResponseError() const {
  return TransientError(
      fmt::format("Cannot connect to Ollama. Make sure Ollama is running (expected at {}).", base_url_));
}

// Every 404 is read as a missing model, and the reply body is then neither logged nor quoted.
Error OllamaProvider::HandleHTTPError(int status, const std::string& body) const {
  if (status == 404) {
    return ChatError(fmt::format("Model '{}' not found in Ollama. Pull it with: ollama pull {}", model(), model()));
  }
  if (status >= 500) {
    log::Error("Ollama server error", {{"status", status}, {"body", Cut(body, 500)}});
    return TransientError(fmt::format("Ollama server error ({})", status));
  }
  log::Error("Ollama error", {{"status", status}, {"body", Cut(body, 500)}});
  std::string message;
  auto parsed = ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    if (const Json* error = Find(*parsed, "error"); error && error->is_object()) message = GetString(*error, "message");
  }
  // Covers an error sent as plain text or in another shape too. Unlike the cloud routes, the cut
  // to 300 bytes below applies to the service's own message as well.
  if (message.empty()) message = body;
  return ChatError(fmt::format("Ollama error ({}): {}", status, Cut(message, 300)));
}

}  // namespace velarion::providers
