#pragma once
// The request/reply link to the FL Studio controller script over SysEx. Each request gets
// an id; any number may be in flight at once and replies are matched by id. The script
// splits a reply that would not fit one SysEx input buffer into chunks, which arrive in
// any order and are put back together here.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/flstudio/midi_connection.h"
#include "common/json.h"
#include "common/log.h"

namespace velarion::adapters::flstudio {

struct ScriptOptions {
  // The wait for a reply when the caller gives none.
  Clock::duration default_timeout = std::chrono::seconds(5);
  // Refusal limits for a chunked reply: the announced chunk count, and the bytes of the
  // joined text. A script never needs more; a broken one must not make us allocate
  // without end.
  int64_t max_chunks = 4096;
  size_t max_reply_bytes = 16 * 1024 * 1024;
};

class ScriptConnection {
 public:
  explicit ScriptConnection(std::shared_ptr<Connection> conn, ScriptOptions options = {},
                            std::shared_ptr<log::Logger> logger = nullptr);
  ~ScriptConnection();
  ScriptConnection(const ScriptConnection&) = delete;
  ScriptConnection& operator=(const ScriptConnection&) = delete;

  // Opens the ports and starts taking replies. An error of the ports comes back as it is.
  Status Connect(const ContextPtr& ctx);
  // Closes the ports; requests still waiting fail at once.
  void Disconnect();
  bool IsConnected();

  // Sends {"id","params","type"} and waits for the reply with the same id, at most
  // `timeout` (zero: the default) and never past the context's deadline. `params` null
  // sends an empty object. Returns the reply's "result" object, or the whole reply when
  // "result" is not an object.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                           Clock::duration timeout = Clock::duration::zero());

  // Shared with the input thread, which may outlive a call in progress.
  struct State;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> state_;
};

}  // namespace velarion::adapters::flstudio
