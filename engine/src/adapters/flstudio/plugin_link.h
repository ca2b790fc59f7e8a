#pragma once
// The client of the FL Studio bridge plug-in: JSON request lines over one TCP stream, one
// request on the wire at a time, the next line read as its reply. A command that is safe
// to repeat gets one more attempt on a new stream after a failure in transit.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "adapters/flstudio/link_stream.h"
#include "common/json.h"
#include "common/log.h"

namespace velarion::adapters::flstudio {

struct PluginLinkOptions {
  Clock::duration dial_timeout = std::chrono::seconds(5);
  Clock::duration write_timeout = std::chrono::seconds(5);
  // Lets a plug-in that just dropped the stream come back before the second attempt.
  Clock::duration retry_pause = std::chrono::milliseconds(300);
  // The reply wait of a command without an entry of its own.
  Clock::duration default_timeout = std::chrono::seconds(10);
  size_t max_line = 1024 * 1024;
};

class PluginLink {
 public:
  PluginLink(std::string host, int port, PluginLinkOptions options = {}, std::shared_ptr<log::Logger> logger = nullptr);
  ~PluginLink();
  PluginLink(const PluginLink&) = delete;
  PluginLink& operator=(const PluginLink&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  Status Connect(const ContextPtr& ctx);
  // Closes the stream; a command in progress fails at once.
  void Disconnect();
  bool IsConnected();

  // `params` null leaves "params" out of the request; `timeout` zero looks the command up
  // (its own entry, else the default). Returns the reply's "result" object, {"result": v}
  // when "result" is some other value, or the whole reply when it has none.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                           Clock::duration timeout = Clock::duration::zero());

 private:
  Status ConnectLocked(const ContextPtr& ctx);
  void DisconnectLocked();
  // One request and its reply. `answered` is set when the plug-in replied, even with an
  // error: such a command reached it and is never sent again.
  Result<Json> SendOnce(const ContextPtr& ctx, const std::string& command, const Json& params, Clock::duration timeout,
                        bool& answered, bool& out_of_step, bool& sent);

  const std::string host_;
  const int port_;
  const PluginLinkOptions options_;
  const std::shared_ptr<log::Logger> logger_;

  // Held for a whole exchange, connect or disconnect. A flag under a plain mutex rather
  // than a timed mutex, so that a caller can stop waiting for it when its context ends.
  class ExchangeLock {
   public:
    Status Acquire(const ContextPtr& ctx);
    void Release();

   private:
    // Shared with the wake-up callback, which a context may run after Acquire returned.
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool busy = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };
  // Releases an acquired ExchangeLock when it leaves scope.
  class Held {
   public:
    explicit Held(ExchangeLock& lock) : lock_(lock) {}
    ~Held() { lock_.Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ExchangeLock& lock_;
  };

  ExchangeLock mu_;
  std::unique_ptr<LinkStream> stream_;
  uint64_t next_id_ = 0;  // survives reconnects, so ids are never reused

  // Lets Disconnect interrupt an exchange that holds `mu_`.
  std::mutex stream_ptr_mu_;
  LinkStream* live_ = nullptr;
};

}  // namespace velarion::adapters::flstudio
