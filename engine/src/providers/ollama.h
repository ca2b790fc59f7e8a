#pragma once
// What a local Ollama server holds, and the short GET its model list and availability
// check are made with. The chat itself goes through OllamaProvider (openai_provider.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace velarion::providers {

// One model of the server, as /api/tags reports it.
struct OllamaModel {
  std::string name;         // as sent in a request's "model"
  int64_t size = 0;         // bytes
  std::string modified_at;  // as the server writes it
};

struct GetReply {
  int status = 0;
  std::string body;  // at most the requested number of bytes
};

// Whether `url` can be requested at all (well formed, http or https); the error names
// the problem, never the URL's query or credentials.
Status CheckRequestURL(const std::string& url);

// A GET answered in whole, bounded by `timeout` and by `ctx`. Reading stops after
// `max_body` bytes; with 0 the transfer ends as soon as the head has arrived, so a server
// is never asked for more than its status. An error means no response head arrived.
Result<GetReply> GetOnce(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout,
                         size_t max_body);

// The "models" list of an /api/tags body, in the server's order (empty when the member
// is missing or null). A body that is not such an object is an error.
Result<std::vector<OllamaModel>> ParseOllamaModels(std::string_view body);

}  // namespace velarion::providers
