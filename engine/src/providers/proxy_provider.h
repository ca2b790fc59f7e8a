#pragma once
// The provider for the cloud's main chat route: Anthropic Messages requests with the
// user's bearer token, answered by an Anthropic-format event stream to which the cloud
// adds "velarion_meta" (the model that answered, the intent it saw, whether its gateway
// served the reply).
//
// The cloud's address is never built in: the provider posts to the route URL it was
// created with, unchanged. The token goes only into the Authorization header and is
// struck from every text this provider logs or returns.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "providers/http.h"
#include "providers/provider.h"

namespace velarion::providers {

class ProxyProvider : public Provider, public IntentHintSetter {
 public:
  static constexpr int kMaxTokens = 8192;
  static constexpr size_t kEventChannelCapacity = 64;
  static constexpr size_t kMaxErrorBody = 4000;

  // `timeout` bounds each whole exchange, the streamed reply included.
  ProxyProvider(std::string proxy_url, std::string auth_token, std::string model = {},
                std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout);

  // The hint sent with the next StreamChat: empty for the first round of a turn,
  // "execute" for the rounds after tool results.
  void SetIntentHint(std::string hint) override;
  IntentHintSetter* IntentHints() override { return this; }
  std::string IntentHint() const;

  std::string ModelID() const override { return model_.empty() ? "auto" : model_; }
  std::string Name() const override { return "Anthropic Proxy"; }
  std::string ShortName() const override { return "proxy"; }
  const std::string& proxy_url() const { return proxy_url_; }
  const std::string& model() const { return model_; }

  // See EventChannel in provider.h for how the consumer treats the returned channel.
  // Failures before the stream: TransientError (no response, status 500 and above),
  // RateLimitError (429), ChatError (every other status), or a plain error when the
  // request cannot be built.
  Result<std::shared_ptr<EventChannel>> StreamChat(const ContextPtr& ctx, const std::vector<Message>& messages,
                                                   const std::vector<ToolSchema>& tools,
                                                   const std::string& system) override;

  // The request body as it is sent, with the current intent hint.
  Json RequestBody(const std::vector<Message>& messages, const std::vector<ToolSchema>& tools,
                   const std::string& system) const;

 private:
  Error HandleHTTPError(int status, const std::string& body) const;

  const std::string proxy_url_;
  const std::string auth_token_;
  const std::string model_;
  const HttpClient client_;
  mutable std::mutex mu_;
  std::string intent_hint_;
};

// The conversation in the request's form: a lone user text as plain content, every other
// message as a list of blocks; the last block of the second-to-last message (when there
// are three or more) carries the cache marker.
Json MessagesToMaps(const std::vector<Message>& messages);

// A member as an integer: a JSON number with any fraction dropped; 0 for a missing
// member, null, or any other type.
int64_t JsonInt(const Json& object, std::string_view key);

// The text of an HTTP error body: the "message" of its "error" object when there is one,
// else the body itself cut to 500 bytes.
std::string ExtractHTTPErrorMessage(std::string_view body);

}  // namespace velarion::providers
