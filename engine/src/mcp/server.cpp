#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace velarion::mcp {
namespace {

// Longer input lines are refused: nothing a host sends legitimately comes near it.
constexpr size_t kMaxLine = 8 * 1024 * 1024;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

std::string IdKey(const Json& id) { return WriteJson(id); }

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return v.is_number() ? "number" : "value";
  }
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return kVersions;
}

Json Server::InputSchema(const Json& parameters) {
  if (parameters.is_object() && !parameters.empty()) return parameters;
  return {{"type", "object"}, {"properties", Json::object()}};
}

Json Server::SessionResultToMCP(const Json& result) {
  bool is_error = false;
  if (const Json* s = Find(result, "status"); s && s->is_string() && s->get<std::string>() == "error") is_error = true;
  std::string text;
  if (const Json* c = Find(result, "content"); c && c->is_string()) {
    text = c->get<std::string>();
  } else if (const Json* m = Find(result, "message"); m && m->is_string()) {
    text = m->get<std::string>();
  } else {
    text = WriteJsonIndent(result, 2);
  }
  Json out = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) out["isError"] = true;
  return out;
}

Server::Server(std::shared_ptr<session::Session> session, std::string version)
    : session_(std::move(session)), version_(std::move(version)) {
  auto commander = session_->CurrentCommander();
  for (const auto& def : session_->registry().ListFiltered("", commander.get())) {
    by_name_[def->name] = tools_.size();
    tools_.push_back(Tool{def->name, def->description, InputSchema(def->parameters)});
  }
  log::Info("MCP server: registered tools", {{"count", tools_.size()}});
}

void Server::Write(const Json& message) {
  std::string line = WriteJson(message);
  line += '\n';
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host went away; the read side will see the end
    off += static_cast<size_t>(n);
  }
}

void Server::Reply(const Json& id, Json result) {
  Write({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Server::ReplyError(const Json& id, int code, const std::string& message) {
  Write({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void Server::HandleLine(const ContextPtr& ctx, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = ParseJson(line);
  if (!parsed.ok()) {
    ReplyError(nullptr, kParseError, "Parse error: " + parsed.error().text());
    return;
  }
  const Json& msg = *parsed;
  if (!msg.is_object()) {
    ReplyError(nullptr, kInvalidRequest, "Invalid Request: expected a JSON object");
    return;
  }
  const Json* id = Find(msg, "id");
  bool is_request = id && (id->is_string() || id->is_number_integer());
  const Json* method = Find(msg, "method");
  if (GetString(msg, "jsonrpc") != "2.0" || !method || !method->is_string() || (id && !is_request && !id->is_null())) {
    // Responses from the host (to requests we never make) are ignored.
    if (!method && (Find(msg, "result") || Find(msg, "error"))) return;
    ReplyError(is_request ? *id : Json(nullptr), kInvalidRequest, "Invalid Request");
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  Json params = msg.value("params", Json::object());

  if (!is_request) {
    if (name == "notifications/cancelled") {
      const Json* target = Find(params, "requestId");
      if (target) {
        std::lock_guard lock(calls_mu_);
        if (auto it = in_flight_.find(IdKey(*target)); it != in_flight_.end()) it->second();
      }
    }
    return;  // initialized and every other notification need no answer
  }

  if (name == "initialize") {
    std::string wanted = GetString(params, "protocolVersion");
    const auto& versions = SupportedProtocolVersions();
    std::string version =
        std::find(versions.begin(), versions.end(), wanted) != versions.end() ? wanted : versions.back();
    Reply(*id, {{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", version_}}}});
  } else if (name == "ping") {
    Reply(*id, Json::object());
  } else if (name == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_) {
      list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    }
    Reply(*id, {{"tools", list}});
  } else if (name == "tools/call") {
    CallTool(ctx, *id, params);
  } else {
    ReplyError(*id, kMethodNotFound, "Method not found: " + name);
  }
}

// A host's model only sees the error's message, so it carries what the registry would tell
// the chat: the tools with a similar name that are offered here, or why a known tool is not.
std::string Server::UnknownToolMessage(const std::string& tool) const {
  std::string message = "Unknown tool: " + tool;
  if (auto def = session_->registry().Get(tool); def && !def->required_capability.empty()) {
    return message + ". Tool " + Quote(def->name) + " requires capability " + Quote(def->required_capability) +
           " which is not available on the connected DAW.";
  }
  std::string similar;
  for (const auto& name : session_->registry().SimilarNames(tool)) {
    if (by_name_.count(name)) similar += (similar.empty() ? "" : ", ") + name;
  }
  if (!similar.empty()) message += ". Similar tools: " + similar;
  return message;
}

void Server::CallTool(const ContextPtr& ctx, const Json& id, const Json& params) {
  if (!params.is_object()) {
    ReplyError(id, kInvalidParams, "Invalid params: expected an object");
    return;
  }
  std::string tool = GetString(params, "name");
  if (!by_name_.count(tool)) {
    ReplyError(id, kInvalidParams, UnknownToolMessage(tool));
    return;
  }
  Json args = Json::object();
  if (const Json* a = Find(params, "arguments"); a && !a->is_null()) {
    if (!a->is_object()) {
      Reply(id, {{"content", Json::array({{{"type", "text"},
                                           {"text", std::string("Invalid arguments: expected a JSON object, got ") +
                                                        JsonTypeName(*a)}}})},
                 {"isError", true}});
      return;
    }
    args = *a;
  }
  auto [call_ctx, cancel] = Context::WithCancel(ctx);
  std::string key = IdKey(id);
  {
    std::lock_guard lock(calls_mu_);
    in_flight_[key] = cancel;
  }
  tasks_.Submit([this, call_ctx = call_ctx, cancel = cancel, key, id, tool, args] {
    auto result = session_->CallTool(call_ctx, tool, args);
    {
      std::lock_guard lock(calls_mu_);
      in_flight_.erase(key);
    }
    cancel();
    if (!result.ok()) {
      Reply(id, {{"content", Json::array({{{"type", "text"}, {"text", "Internal error: " + result.error().text()}}})},
                 {"isError", true}});
      return;
    }
    Reply(id, SessionResultToMCP(*result));
  });
}

Status Server::Run(const ContextPtr& ctx, int in_fd, int out_fd) {
  out_fd_ = out_fd;
  std::string buffer;
  bool discarding = false;  // inside an overlong line, until its end
  char chunk[65536];
  Status outcome = Status::Ok();
  for (;;) {
    if (ctx->Done()) {
      outcome = *ctx->Err();
      break;
    }
    pollfd p{in_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      outcome = Errorf("read stdin: {}", std::strerror(errno));
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the host closed the session
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (chunk[i] != '\n') continue;
      if (!discarding) {
        // The same limit whether the line ends in this chunk or a later one.
        if (buffer.size() + (i - start) > kMaxLine) {
          ReplyError(nullptr, kInvalidRequest, "Invalid Request: message too long");
        } else {
          buffer.append(chunk + start, i - start);
          HandleLine(ctx, buffer);
        }
      }
      buffer.clear();
      discarding = false;
      start = i + 1;
    }
    if (!discarding) {
      buffer.append(chunk + start, static_cast<size_t>(n) - start);
      if (buffer.size() > kMaxLine) {
        ReplyError(nullptr, kInvalidRequest, "Invalid Request: message too long");
        buffer.clear();
        discarding = true;
      }
    }
  }
  if (!buffer.empty() && !discarding && outcome.ok()) HandleLine(ctx, buffer);
  if (!outcome.ok()) {
    std::lock_guard lock(calls_mu_);
    for (auto& [key, cancel] : in_flight_) cancel();
  }
  tasks_.Wait();
  return outcome;
}

}  // namespace velarion::mcp
