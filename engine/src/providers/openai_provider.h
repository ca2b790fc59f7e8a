#pragma once
// The providers that speak the OpenAI chat-completions format: the cloud's Gemini and
// Groq routes (bearer token) and an Ollama server the user runs (no authentication).
// They share the request body, the stream parser and the pipeline; they differ only in
// the endpoint, the headers and the texts of their errors.
//
// As with the Anthropic-format provider, the token goes only into the Authorization
// header and is struck from every text these providers log or return.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "providers/http.h"
#include "providers/ollama.h"
#include "providers/provider.h"
#include "providers/sse.h"

namespace velarion::providers {

class OpenAIFormatProvider : public Provider {
 public:
  static constexpr int kMaxTokens = 8192;
  static constexpr size_t kEventChannelCapacity = 64;
  // Most bytes of an error reply read for its text.
  static constexpr size_t kMaxErrorBody = 1000;

  std::string ModelID() const override { return model_; }
  const std::string& model() const { return model_; }
  // Where StreamChat posts.
  const std::string& endpoint() const { return endpoint_; }

  // See EventChannel in provider.h for how the consumer treats the returned channel.
  // Failures before the stream: TransientError (no response, status 500 and above),
  // RateLimitError or ChatError by status as each provider maps it, or a plain error
  // when the request cannot be built.
  Result<std::shared_ptr<EventChannel>> StreamChat(const ContextPtr& ctx, const std::vector<Message>& messages,
                                                   const std::vector<ToolSchema>& tools,
                                                   const std::string& system) override;

  Json RequestBody(const std::vector<Message>& messages, const std::vector<ToolSchema>& tools,
                   const std::string& system) const;

 protected:
  OpenAIFormatProvider(std::string endpoint, std::string auth_token, std::string model,
                       std::chrono::milliseconds timeout);

  virtual HttpHeaders Headers() const = 0;
  // The error for an exchange that got no response at all.
  virtual Error NoResponseError() const = 0;
  // `body` has already had the token struck from it.
  virtual Error HandleHTTPError(int status, const std::string& body) const = 0;
  // Called before HandleHTTPError; the cloud routes log the failed status here.
  virtual void OnHTTPError(int status) const {}

  // `text` with the token replaced, so it can be logged or shown.
  std::string Strike(std::string_view text) const;
  const std::string& auth_token() const { return auth_token_; }

 private:
  const std::string endpoint_;
  const std::string auth_token_;
  const std::string model_;
  const HttpClient client_;
};

// Shared by the two cloud routes: same headers and the same status mapping, with the
// display name in every text.
class CloudOpenAIProvider : public OpenAIFormatProvider {
 protected:
  using OpenAIFormatProvider::OpenAIFormatProvider;
  HttpHeaders Headers() const override;
  Error HandleHTTPError(int status, const std::string& body) const override;
  virtual std::string RateLimitText() const = 0;
};

class GeminiProvider final : public CloudOpenAIProvider {
 public:
  // `proxy_url` is the full URL of the cloud's Gemini route. An empty token sends no
  // Authorization header.
  GeminiProvider(std::string proxy_url, std::string auth_token, std::string model,
                 std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout)
      : CloudOpenAIProvider(std::move(proxy_url), std::move(auth_token), std::move(model), timeout) {}
  std::string Name() const override { return "Gemini"; }
  std::string ShortName() const override { return "gemini"; }

 protected:
  Error NoResponseError() const override;
  std::string RateLimitText() const override;
  void OnHTTPError(int status) const override;
};

class GroqProvider final : public CloudOpenAIProvider {
 public:
  GroqProvider(std::string proxy_url, std::string auth_token, std::string model,
               std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout)
      : CloudOpenAIProvider(std::move(proxy_url), std::move(auth_token), std::move(model), timeout) {}
  std::string Name() const override { return "Groq"; }
  std::string ShortName() const override { return "groq"; }

 protected:
  Error NoResponseError() const override;
  std::string RateLimitText() const override;
};

class OllamaProvider final : public OpenAIFormatProvider {
 public:
  static constexpr std::chrono::milliseconds kCheckTimeout{5000};
  static constexpr std::chrono::milliseconds kListTimeout{10000};

  // `base_url` is the server's root ("http://127.0.0.1:11434"); trailing slashes are
  // dropped. Ollama is never sent a token.
  OllamaProvider(std::string base_url, std::string model,
                 std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout);
  std::string Name() const override { return "Ollama"; }
  std::string ShortName() const override { return "ollama"; }
  const std::string& base_url() const { return base_url_; }

  // Whether the server answers GET /api/tags with 200. An error only when the request
  // cannot be built; no response at all is false without an error.
  Result<bool> CheckAvailable(const ContextPtr& ctx) const;
  // The models the server holds, in its order. No response or a status other than 200
  // gives an empty list; a body that is not a model list is an error.
  Result<std::vector<OllamaModel>> ListModels(const ContextPtr& ctx) const;

 protected:
  HttpHeaders Headers() const override;
  Error NoResponseError() const override;
  Error HandleHTTPError(int status, const std::string& body) const override;

 private:
  const std::string base_url_;
};

// The conversation as OpenAI messages, the system text first (also when empty).
Json ConvertMessagesToOpenAI(const std::vector<Message>& messages, const std::string& system);

// Turns an OpenAI-format event stream into StreamEvents until `in` ends or the consumer
// closes `out`. `model` is reported when a chunk names none; `display_name` goes into
// error texts and logs; `secret`, when not empty, is struck from everything logged or
// sent on.
void ParseOpenAISSE(SSEChannel& in, EventChannel& out, const ContextPtr& ctx, const std::string& model,
                    const std::string& display_name, const std::string& secret = {});

}  // namespace velarion::providers
