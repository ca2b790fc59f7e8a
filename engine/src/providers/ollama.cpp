/*
 * Makes bounded GET requests with libcurl and uses them to ask an Ollama server for its status and
 * its model list. GetOnce runs one transfer; its two callbacks share a GetState on the stack and
 * may cut the transfer short once enough has been read, which then counts as success.
 * CheckAvailable and ListModels both request /api/tags: the first wants only the status, the
 * second hands the body to ParseOllamaModels. Both check the URL before the transfer, so a bad
 * address is an error while an unreachable server is not.
 */
#include "providers/ollama.h"

#include <optional>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "providers/curl_driver.h"
#include "providers/openai_provider.h"

namespace velarion::providers {
namespace {

// Most bytes of a model list we accept; a real one is a few kilobytes per model.
constexpr size_t kMaxModelListBody = 8 * 1024 * 1024;

struct GetState {
  CURL* easy = nullptr;
  size_t max_body = 0;
  bool head_done = false;
  bool stopped_by_us = false;  // we ended the transfer on purpose (enough read)
  std::string body;
};

// libcurl calls this once per header line. The blank line that closes a head is what matters;
// lines before it, and trailers after a body, are just accepted by returning their full length.
size_t OnGetHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<GetState*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() || s->head_done) return len;
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  // An informational block (1xx) is followed by the real head.
  if (code < 200) return len;
  s->head_done = true;
  if (s->max_body == 0) {
    s->stopped_by_us = true;
    return 0;  // ends the transfer: the status is all that was wanted
  }
  return len;
}

// Keeps what still fits and ends the transfer at the first excess byte. With max_body 10 and 8
// bytes held, a piece of 5 leaves room for 2: two are stored and 0 is returned, which libcurl
// reports as CURLE_WRITE_ERROR. A body of exactly 10 bytes finishes normally.
size_t OnGetBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<GetState*>(user);
  size_t len = size * count;
  s->head_done = true;
  // Cannot wrap: no append takes the body past max_body.
  size_t room = s->max_body - s->body.size();
  s->body.append(data, std::min(room, len));
  if (len > room) {
    s->stopped_by_us = true;
    return 0;
  }
  return len;
}

// A JSON member as text: absent and null give "", another type is a decoding error.
bool TextMember(const Json& object, const char* key, std::string& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

Status CheckRequestURL(const std::string& url) {
  return curl::CheckHttpURL(url, [](std::string_view why) { return Errorf("parse URL: {}", why); });
}

Result<GetReply> GetOnce(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout,
                         size_t max_body) {
  if (auto st = CheckRequestURL(url); !st.ok()) return st.error();
  // A context already cancelled costs no transfer.
  if (auto err = ctx->Err()) return *err;

  GetState state;
  state.max_body = max_body;
  state.easy = curl_easy_init();
  if (!state.easy) return Error("cannot create transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = state.easy;
  curl::SetCommonOptions(e, url, timeout, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnGetHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnGetBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);

  // The waker lets a cancelled context end the wait at once instead of at the next poll
  // time-out.
  auto outcome = curl::Perform(e, ctx, net::Waker::Make(), [&ctx](std::chrono::milliseconds&) { return ctx->Done(); });
  bool cancelled = outcome.stopped;
  // A cancel ends the loop, not the transfer: what the transfer had reached counts.
  CURLcode result = cancelled ? CURLE_OK : outcome.failure ? CURLE_FAILED_INIT : outcome.result;
  long code = 0;
  // Must be read before the cleanup below frees the handle.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(e);

  // A transfer we ended after reading enough is a complete answer.
  bool complete = result == CURLE_OK || (state.stopped_by_us && result == CURLE_WRITE_ERROR);
  // Once a final head is in, the status decides: a transfer that broke off or was cancelled later
  // still yields a reply, with as much of the body as had come.
  if (state.head_done && code >= 200 && (complete || !cancelled)) {
    return GetReply{static_cast<int>(code), std::move(state.body)};
  }
  if (cancelled) return ctx->Err() ? *ctx->Err() : Error("context canceled", Error::Kind::kCanceled);
  if (result == CURLE_OPERATION_TIMEDOUT) return Error("request timed out", Error::Kind::kDeadline);
  return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
}

Result<std::vector<OllamaModel>> ParseOllamaModels(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error().Wrap("decode model list");
  std::vector<OllamaModel> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error("decode model list: not a JSON object");
  const Json* models = Find(*parsed, "models");
  if (!models || models->is_null()) return out;
  if (!models->is_array()) return Error("decode model list: \"models\" is not a list");
  for (const auto& m : *models) {
    if (!m.is_object()) return Error("decode model list: a model is not an object");
    OllamaModel model;
    if (!TextMember(m, "name", model.name) || !TextMember(m, "modified_at", model.modified_at)) {
      return Error("decode model list: a name or time is not text");
    }
    if (const Json* size = Find(m, "size"); size && !size->is_null()) {
      if (!size->is_number_integer()) return Error("decode model list: a size is not an integer");
      // A value above INT64_MAX would turn negative in the signed field: 9223372036854775808 is
      // refused, 9223372036854775807 is kept.
      if (size->is_number_unsigned() && size->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error("decode model list: a size is out of range");
      }
      model.size = size->get<int64_t>();
    }
    out.push_back(std::move(model));
  }
  return out;
}

Result<bool> OllamaProvider::CheckAvailable(const ContextPtr& ctx) const {
  std::string url = base_url_ + "/api/tags";
  // GetOnce checks the URL too, but its errors become false below; checking here keeps a bad URL
  // an error.
  if (auto st = CheckRequestURL(url); !st.ok()) return st.error().Wrap("create request");
  auto reply = GetOnce(ctx, url, kCheckTimeout, 0);
  if (!reply.ok()) {
    log::Debug("Ollama not reachable", {{"url", base_url_}, {"error", reply.error()}});
    return false;
  }
  return reply->status == 200;
}

Result<std::vector<OllamaModel>> OllamaProvider::ListModels(const ContextPtr& ctx) const {
  std::string url = base_url_ + "/api/tags";
  if (auto st = CheckRequestURL(url); !st.ok()) return st.error().Wrap("create request");
  auto reply = GetOnce(ctx, url, kListTimeout, kMaxModelListBody);
  if (!reply.ok() || reply->status != 200) return std::vector<OllamaModel>{};
  // A list longer than the cap arrives cut off, so it fails as unfinished JSON instead of showing
  // only part of the models.
  return ParseOllamaModels(reply->body);
}

}  // namespace velarion::providers
