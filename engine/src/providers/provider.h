#pragma once
// The records every model provider shares: conversation messages and content blocks, the
// tool description offered to the model, stream events, and the Provider interface.

#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace velarion::providers {

// One block of a message: "text", "tool_use" or "tool_result".
struct ContentBlock {
  std::string type;
  std::string text;
  std::string tool_name;    // tool_use: "name"
  std::string tool_id;      // tool_use: "id"
  Json tool_input;          // tool_use: "input" (an object, or null when unset)
  std::string content;      // tool_result
  bool is_error = false;    // tool_result
  std::string tool_use_id;  // tool_result

  static ContentBlock Text(std::string text);
  static ContentBlock ToolUse(std::string id, std::string name, Json input);
  static ContentBlock ToolResult(std::string tool_use_id, std::string content, bool is_error);
  Json ToJson() const;
};

struct Message {
  std::string role;  // "user" or "assistant"
  std::vector<std::shared_ptr<ContentBlock>> content;
  Json ToJson() const;
};

struct ToolSchema {
  std::string name;
  std::string description;
  Json input_schema;
  Json ToJson() const;
};

struct StreamEvent {
  std::string type;  // text_delta, tool_use_start, tool_use_end, message_end, error
  std::string text;
  std::string tool_name;
  std::string tool_id;
  Json tool_input = Json::object();
  std::string stop_reason;
  std::string model;
  std::string intent;
  bool gateway = false;
};

// A stream's events, in order; at most one message_end, always the last. The producer
// closes the channel when the stream ends. A consumer that stops reading before then
// closes it too (Close() is safe from either side, any number of times): the stream's
// tasks see it within a fraction of a second, stop, and abort the HTTP transfer, so a
// consumer never has to drain a stream it no longer wants. Cancelling the context given
// to StreamChat ends the stream the same way.
using EventChannel = Channel<StreamEvent>;

// The three failures by which a provider tells its caller whether a retry makes sense.
// They are plain Errors whose kind says which one it is, so they pass through Result and
// Status unchanged and keep their kind when a caller wraps them with context:
//   TransientError: no HTTP response could be had, or the status was 500 or above;
//   RateLimitError: status 429 from a cloud route;
//   ChatError: any other refusal; shown to the user, never retried.
// Test with IsTransientError / IsRateLimitError / IsChatError (or IsRetryableError for
// the first two together), never by comparing texts.
inline Error TransientError(std::string message) { return Error(std::move(message), Error::Kind::kTransient); }
inline Error RateLimitError(std::string message) { return Error(std::move(message), Error::Kind::kRateLimit); }
inline Error ChatError(std::string message) { return Error(std::move(message), Error::Kind::kChat); }
inline bool IsTransientError(const Error& e) { return e.kind() == Error::Kind::kTransient; }
inline bool IsRateLimitError(const Error& e) { return e.kind() == Error::Kind::kRateLimit; }
inline bool IsChatError(const Error& e) { return e.kind() == Error::Kind::kChat; }
// Whether one retry is worth it. A ChatError never is: every refusal the providers make
// is final.
inline bool IsRetryableError(const Error& e) { return IsTransientError(e) || IsRateLimitError(e); }

class IntentHintSetter;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string ModelID() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string ShortName() const = 0;
  virtual Result<std::shared_ptr<EventChannel>> StreamChat(const ContextPtr& ctx, const std::vector<Message>& messages,
                                                           const std::vector<ToolSchema>& tools,
                                                           const std::string& system) = 0;
  // Null unless the provider passes the chat turn's intent hint on.
  virtual IntentHintSetter* IntentHints() { return nullptr; }
};

// Providers that pass the chat turn's intent hint to the service (the cloud proxy).
class IntentHintSetter {
 public:
  virtual ~IntentHintSetter() = default;
  virtual void SetIntentHint(std::string hint) = 0;
};

}  // namespace velarion::providers
