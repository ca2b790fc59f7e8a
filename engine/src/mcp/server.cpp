/*
 * Answers protocol messages in the thread that reads them and gives tool calls threads of their
 * own. Run enters Serve, where one thread at a time holds the reading role: NextLine cuts the
 * input into lines, HandleLine answers what it can, and a tools/call that passes PrepareCall comes
 * back to Serve as a Call for RunCall. Before a slower call runs, the reading role moves to
 * another thread, or the call is queued. Three mutexes split the shared state: write_mu_ keeps
 * output lines whole, calls_mu_ guards the in-flight cancel functions, and serve_mu_ guards the
 * roles, the queue and the thread list.
 */
#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/text.h"

namespace velarion::mcp {
namespace {

// Longer input lines are refused: nothing a host sends legitimately comes near it.
constexpr size_t kMaxLine = 8 * 1024 * 1024;
constexpr size_t kChunk = 65536;  // bytes asked of one read

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The id's JSON text keeps number and string ids apart: 1 becomes the key 1, while "1" keeps its
// quotes in the key. A cancellation has to name the id with the same JSON type as the request did.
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
      // Integer, unsigned and floating values are separate kinds here, so is_number() folds them
      // into one name.
      return v.is_number() ? "number" : "value";
  }
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return kVersions;
}

Json Server::InputSchema(const Json& parameters) {
  // Null and {} both fall through to the typed schema, so a listed tool has at least a "type" and
  // "properties".
  if (parameters.is_object() && !parameters.empty()) return parameters;
  return {{"type", "object"}, {"properties", Json::object()}};
}

Json Server::SessionResultToMCP(const Json& result) {
  // A call done in part (a drum kit with sounds missing) is no more done than a failed one.
  bool is_error = false;
  // The comparison is exact, so "Error" or "needs_confirmation" counts as success.
  if (const Json* s = Find(result, "status"); s && s->is_string() && (*s == "error" || *s == "partial")) {
    is_error = true;
  }
  std::string text;
  // A string "content" wins even when it is empty. One of another type, such as 5, gives way to
  // "message", and with neither the whole result is shown as indented JSON.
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
  // The list is filtered once, by the commander current at construction. Nothing changes tools_ or
  // by_name_ afterwards, which is why the serving threads read them without a lock and why
  // initialize reports listChanged as false.
  for (const auto& def : session_->registry().ListFiltered("", commander.get())) {
    // The index is taken before the push, so it is the position the tool is about to get.
    by_name_[def->name] = tools_.size();
    tools_.push_back(Tool{def->name, def->description, InputSchema(def->parameters)});
  }
  log::Info("MCP server: registered tools", {{"count", tools_.size()}});
}

void Server::Write(const Json& message) {
  std::string line = WriteJson(message);
  line += '\n';
  // Held over the whole loop, since one message may take several partial writes and another
  // thread's answer must not land in between.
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

std::optional<Server::Call> Server::HandleLine(const ContextPtr& ctx, std::string_view line) {
  // The carriage return is in the set so that an empty line ending in CR LF is skipped too.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  auto parsed = ParseJson(line);
  if (!parsed.ok()) {
    // Text that could not be parsed yields no id to echo, so the answer carries null.
    ReplyError(nullptr, kParseError, "Parse error: " + parsed.error().text());
    return std::nullopt;
  }
  Json& msg = *parsed;
  if (!msg.is_object()) {
    ReplyError(nullptr, kInvalidRequest, "Invalid Request: expected a JSON object");
    return std::nullopt;
  }
  const Json* id = Find(msg, "id");
  // Only a string or integer id makes a request. A null id passes the check below and is then
  // treated as a notification, without an answer; any other kind, such as an object, is refused.
  bool is_request = id && (id->is_string() || id->is_number_integer());
  const Json* method = Find(msg, "method");
  if (GetString(msg, "jsonrpc") != "2.0" || !method || !method->is_string() || (id && !is_request && !id->is_null())) {
    // Responses from the host (to requests we never make) are ignored.
    if (!method && (Find(msg, "result") || Find(msg, "error"))) return std::nullopt;
    ReplyError(is_request ? *id : Json(nullptr), kInvalidRequest, "Invalid Request");
    return std::nullopt;
  }
  const std::string name = method->get<std::string>();
  // The parameters are moved out of the parsed message, never copied.
  Json params = Json::object();
  // A "params" that is null or an array replaces the empty object, so PrepareCall has to check the
  // type again.
  if (auto it = msg.find("params"); it != msg.end()) params = std::move(*it);

  if (!is_request) {
    if (name == "notifications/cancelled") {
      const Json* target = Find(params, "requestId");
      if (target) {
        std::lock_guard lock(calls_mu_);
        // Cancelling under calls_mu_ means RunCall cannot erase the entry meanwhile. The entry
        // stays for RunCall to remove, and an id that is unknown or already finished is ignored.
        if (auto it = in_flight_.find(IdKey(*target)); it != in_flight_.end()) it->second();
      }
    }
    return std::nullopt;  // initialized and every other notification need no answer
  }

  if (name == "initialize") {
    std::string wanted = GetString(params, "protocolVersion");
    const auto& versions = SupportedProtocolVersions();
    // An unknown, missing or non-string version gets the last entry: "1999-01-01" is answered with
    // "2025-11-25".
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
    return PrepareCall(ctx, *id, params);
  } else {
    ReplyError(*id, kMethodNotFound, "Method not found: " + name);
  }
  return std::nullopt;
}

// A host's model only sees the error's message, so it carries what the registry would tell
// the chat: the tools with a similar name that are offered here, or why a known tool is not.
std::string Server::UnknownToolMessage(const std::string& tool) const {
  std::string message = "Unknown tool: " + tool;
  // PrepareCall comes here only for names missing from by_name_, so a registered tool with a
  // required capability was left out by the constructor's filter.
  if (auto def = session_->registry().Get(tool); def && !def->required_capability.empty()) {
    return message + ". Tool " + Quote(def->name) + " requires capability " + Quote(def->required_capability) +
           " which is not available on the connected DAW.";
  }
  std::string similar;
  for (const auto& name : session_->registry().SimilarNames(tool)) {
    // The registry also knows tools that were filtered out; suggesting one of those would lead the
    // model to another refusal.
    if (by_name_.count(name)) similar += (similar.empty() ? "" : ", ") + name;
  }
  if (!similar.empty()) message += ". Similar tools: " + similar;
  return message;
}

// Bad params and unknown tools are answered as JSON-RPC errors, while arguments of the wrong type
// are answered as a tool result with isError. Whichever is sent, nullopt tells the reader to go on
// to the next line.
std::optional<Server::Call> Server::PrepareCall(const ContextPtr& ctx, const Json& id, Json& params) {
  if (!params.is_object()) {
    ReplyError(id, kInvalidParams, "Invalid params: expected an object");
    return std::nullopt;
  }
  std::string tool = GetString(params, "name");
  if (!by_name_.count(tool)) {
    ReplyError(id, kInvalidParams, UnknownToolMessage(tool));
    return std::nullopt;
  }
  Json args = Json::object();
  // Absent and null arguments both leave the empty object in place.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) {
      Reply(id, {{"content", Json::array({{{"type", "text"},
                                           {"text", std::string("Invalid arguments: expected a JSON object, got ") +
                                                        JsonTypeName(*a)}}})},
                 {"isError", true}});
      return std::nullopt;
    }
    args = std::move(*a);
  }
  Call call{id, IdKey(id), std::move(tool), std::move(args), nullptr, nullptr};
  std::tie(call.ctx, call.cancel) = Context::WithCancel(ctx);
  std::lock_guard lock(calls_mu_);
  // Registered before the reader takes another line, so a cancellation right behind the call finds
  // it, even while the call is still queued.
  in_flight_[call.key] = call.cancel;
  return call;
}

void Server::RunCall(Call& call) {
  auto result = session_->CallTool(call.ctx, call.tool, call.args);
  {
    std::lock_guard lock(calls_mu_);
    // Erased before the answer goes out, so once the host sees the answer the id is no longer in
    // flight.
    in_flight_.erase(call.key);
  }
  // The tool has returned by now, so this ends the call's context without touching its result.
  call.cancel();
  if (!result.ok()) {
    Reply(call.id,
          {{"content", Json::array({{{"type", "text"}, {"text", "Internal error: " + result.error().text()}}})},
           {"isError", true}});
    return;
  }
  Reply(call.id, SessionResultToMCP(*result));
}

// Takes lines from input_ and reads more when no whole line is left. With "ab\ncd" buffered, the
// first call returns "ab" and moves input_head_ to 3; the next finds no line feed in "cd", sets
// input_scanned_ to 2, drops the first 3 bytes and reads on, searching just the new bytes.
bool Server::NextLine(const ContextPtr& ctx, std::string& line) {
  for (;;) {
    if (!discarding_) {
      const char* base = input_.data() + input_head_;
      size_t unread = input_.size() - input_head_;
      if (const void* nl = std::memchr(base + input_scanned_, '\n', unread - input_scanned_)) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
        input_head_ += len + 1;
        input_scanned_ = 0;
        // This line's end is already in the buffer, so skipping past it is enough and discarding_
        // stays false. A line of exactly kMaxLine bytes is still accepted.
        if (len > kMaxLine) {
          ReplyError(nullptr, kInvalidRequest, "Invalid Request: message too long");
          continue;
        }
        line.assign(base, len);
        return true;
      }
      input_scanned_ = unread;
      // Checked before each further read, which keeps input_ within kMaxLine plus one chunk.
      if (unread > kMaxLine) {
        // The same limit whether the line ends in this read or a later one.
        ReplyError(nullptr, kInvalidRequest, "Invalid Request: message too long");
        input_.clear();
        input_head_ = input_scanned_ = 0;
        discarding_ = true;
      }
    }
    // Reached once the buffer holds no whole line, so lines received before the end are still
    // served.
    if (input_ended_) {
      if (discarding_ || input_head_ == input_.size()) return false;
      line.assign(input_, input_head_);  // a last line without its line feed
      input_head_ = input_.size();
      input_scanned_ = 0;
      return true;
    }
    // Lines already taken are dropped before reading more.
    if (input_head_ > 0) {
      input_.erase(0, input_head_);
      input_head_ = 0;
    }
    if (ctx->Done()) {
      outcome_ = *ctx->Err();
      return false;
    }
    pollfd p{in_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to the ctx check even when the host sends nothing.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      outcome_ = Errorf("read stdin: {}", std::strerror(errno));
      return false;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(in_fd_, chunk_.get(), kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      input_ended_ = true;  // the host closed the session
      continue;
    }
    std::string_view got(chunk_.get(), static_cast<size_t>(n));
    if (discarding_) {
      // Only what follows the overlong line's end is kept.
      auto nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      got.remove_prefix(nl + 1);
      discarding_ = false;
    }
    input_.append(got);
  }
}

std::optional<Server::Call> Server::ReadCall(const ContextPtr& ctx) {
  std::string line;
  while (NextLine(ctx, line)) {
    if (auto call = HandleLine(ctx, line)) return call;
  }
  return std::nullopt;
}

void Server::Serve(const ContextPtr& ctx) {
  for (;;) {
    std::optional<Call> call;
    {
      std::unique_lock lock(serve_mu_);
      ++idle_;
      // A woken thread takes a queued call first, then looks at ended_, then takes the reading.
      // That order lets calls queued before the end still run.
      serve_cv_.wait(lock, [&] { return !queued_.empty() || ended_ || !reading_; });
      --idle_;
      if (!queued_.empty()) {
        call = std::move(queued_.front());
        queued_.pop_front();
      } else if (ended_) {
        return;
      } else {
        reading_ = true;
      }
    }
    while (!call) {
      call = ReadCall(ctx);
      if (call && session_->AnswersAtOnce(call->tool)) {
        // Over before another thread could take the reading: no hand-over at all.
        RunCall(*call);
        call.reset();
        continue;
      }
      std::unique_lock lock(serve_mu_);
      if (!call) {
        ended_ = true;
        reading_ = false;
        lock.unlock();
        serve_cv_.notify_all();
        // A clean end lets running and queued calls finish. After a cancellation or a poll failure
        // their contexts are cancelled, so the joins in Run need not wait for full results.
        if (!outcome_.ok()) {
          std::lock_guard calls(calls_mu_);
          for (auto& [key, cancel] : in_flight_) cancel();
        }
        break;
      }
      // The reading passes to a waiting thread, or a new one, before this one runs the
      // call; when none can be had, the call waits its turn and this thread reads on.
      bool handed = idle_ > 0;
      // The added one is the thread inside Run: with kMaxThreads at 9, at most 8 are started here.
      if (!handed && threads_.size() + 1 < kMaxThreads) {
        try {
          // The new thread blocks on serve_mu_ until this one has cleared reading_ and unlocked.
          threads_.emplace_back([this, ctx] { Serve(ctx); });
          handed = true;
        } catch (const std::system_error& e) {
          log::Warn("MCP server: no thread for another call; it waits its turn", {{"error", e.what()}});
        }
      }
      if (!handed) {
        // No notification is needed: idle_ is 0 here, and a busy thread checks the queue when it
        // returns to the wait.
        queued_.push_back(std::move(*call));
        call.reset();
        continue;
      }
      // Cleared under the lock before the notification, or the woken thread's condition would
      // still be false and it would sleep on.
      reading_ = false;
      lock.unlock();
      serve_cv_.notify_one();
    }
    if (call) RunCall(*call);
  }
}

Status Server::Run(const ContextPtr& ctx, int in_fd, int out_fd) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  chunk_ = std::make_unique<char[]>(kChunk);
  Serve(ctx);
  // The other threads end once nothing is queued; none starts after the end.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(serve_mu_);
    // Swapped out so that the joins run without serve_mu_, which the remaining threads need in
    // order to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return outcome_;
}

}  // namespace velarion::mcp
