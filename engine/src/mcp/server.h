#pragma once
// MCP mode: the engine's tools served to an outside MCP host over standard input and
// output, as newline-delimited JSON-RPC 2.0. Standard output carries only the protocol.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "session/session.h"

namespace velarion::mcp {

inline constexpr const char* kServerName = "velarion";
// Protocol revisions this server speaks, oldest first; the last is offered when the
// client asks for one we do not know.
const std::vector<std::string>& SupportedProtocolVersions();

class Server {
 public:
  // Registers, once, every tool whose capability the session's current DAW offers.
  Server(std::shared_ptr<session::Session> session, std::string version);

  // Threads serving at most: one reading while the others run tool calls.
  static constexpr size_t kMaxThreads = 9;

  // Serves until the input ends (ok) or `ctx` is cancelled (the cancellation as error).
  // Reads from `in_fd` and writes to `out_fd`.
  //
  // A tool call runs on the thread that read it, with no hand-off. A call that answers at
  // once (a local tool) runs as part of the reading; before any other starts, the thread
  // passes the reading on to an idle thread (one is started when none waits, up to
  // kMaxThreads), so pings and cancellations are still taken while calls run. With every
  // thread busy, calls queue and the reader goes on reading.
  Status Run(const ContextPtr& ctx, int in_fd = 0, int out_fd = 1);

  size_t ToolCount() const { return tools_.size(); }

  // The MCP result for a session result map.
  static Json SessionResultToMCP(const Json& result);
  // A tool's input schema: its parameters, or the empty object schema.
  static Json InputSchema(const Json& parameters);

 private:
  struct Tool {
    std::string name;
    std::string description;
    Json input_schema;
  };
  // A tools/call admitted and registered as in flight, not yet run.
  struct Call {
    Json id;
    std::string key;  // the id's text, the in-flight entry
    std::string tool;
    Json args;
    ContextPtr ctx;
    CancelFunc cancel;
  };

  // Answers one received line, except a tools/call that passes its checks: that comes
  // back to be run.
  std::optional<Call> HandleLine(const ContextPtr& ctx, std::string_view line);
  std::optional<Call> PrepareCall(const ContextPtr& ctx, const Json& id, Json& params);
  void RunCall(Call& call);
  // One serving thread: reads while no other thread does, runs what it read.
  void Serve(const ContextPtr& ctx);
  // As the reader: answers lines until a tool call comes or the input ends (nullopt, with
  // the outcome recorded).
  std::optional<Call> ReadCall(const ContextPtr& ctx);
  // As the reader: the next whole line, or false at the end of the input.
  bool NextLine(const ContextPtr& ctx, std::string& line);
  void Write(const Json& message);
  void Reply(const Json& id, Json result);
  void ReplyError(const Json& id, int code, const std::string& message);
  // The error text for a tool this server does not offer, with the registry's help in it.
  std::string UnknownToolMessage(const std::string& tool) const;

  std::shared_ptr<session::Session> session_;
  std::string version_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t> by_name_;
  int in_fd_ = 0;
  int out_fd_ = 1;
  std::mutex write_mu_;
  std::mutex calls_mu_;
  std::map<std::string, CancelFunc> in_flight_;  // by request id text

  // The reader's own state, touched only by the thread reading at the time (the hand-over
  // goes through serve_mu_).
  std::string input_;         // bytes read and not yet taken as lines, from input_head_
  size_t input_head_ = 0;     // start of the unread part of input_
  size_t input_scanned_ = 0;  // bytes after input_head_ known to hold no line feed
  bool discarding_ = false;   // inside an overlong line, until its end
  bool input_ended_ = false;
  std::unique_ptr<char[]> chunk_;  // one read's bytes

  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  bool reading_ = false;  // a thread is the reader
  bool ended_ = false;    // the input ended, failed or was cancelled
  size_t idle_ = 0;       // threads waiting to read or to run a queued call
  std::deque<Call> queued_;
  std::vector<std::thread> threads_;  // besides the one in Run
  Status outcome_ = Status::Ok();
};

}  // namespace velarion::mcp
