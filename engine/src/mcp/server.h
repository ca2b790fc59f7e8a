#pragma once
// MCP mode: the engine's tools served to an outside MCP host over standard input and
// output, as newline-delimited JSON-RPC 2.0. Standard output carries only the protocol.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/worker_pool.h"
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

  // Serves until the input ends (ok) or `ctx` is cancelled (the cancellation as error).
  // Reads from `in_fd` and writes to `out_fd`.
  Status Run(const ContextPtr& ctx, int in_fd = 0, int out_fd = 1);

  // Handles one received line; exposed for tests. Replies go through Write.
  void HandleLine(const ContextPtr& ctx, const std::string& line);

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

  void Write(const Json& message);
  void Reply(const Json& id, Json result);
  void ReplyError(const Json& id, int code, const std::string& message);
  void CallTool(const ContextPtr& ctx, const Json& id, const Json& params);
  // The error text for a tool this server does not offer, with the registry's help in it.
  std::string UnknownToolMessage(const std::string& tool) const;

  std::shared_ptr<session::Session> session_;
  std::string version_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t> by_name_;
  int out_fd_ = 1;
  std::mutex write_mu_;
  std::mutex calls_mu_;
  std::map<std::string, CancelFunc> in_flight_;  // by request id text
  // Tool calls run here so the reader keeps taking pings and cancellations meanwhile.
  WorkerPool tasks_{8};
};

}  // namespace velarion::mcp
