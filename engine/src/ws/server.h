#pragma once
// The engine's front door for the web interface: one WebSocket server that keeps a
// Client per connection, routes each message by its "type", and replies to one client
// (Send) or to all of them (Broadcast).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/daw_adapter.h"
#include "chat/chat_handler.h"
#include "common/context.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/task_group.h"
#include "common/worker_pool.h"
#include "education/engine.h"
#include "session/session.h"
#include "sessions/session_manager.h"
#include "ws/transport.h"

namespace velarion::ws {

class TurnRoute;

using SteadyTime = std::chrono::steady_clock::time_point;
// What the server's rate limits read. Tests hand in one they move themselves, so a limit
// is checked without waiting it out.
using RateClock = std::function<SteadyTime()>;

// Opens once a new connection's connect-time restores are done, or the server stops.
struct SetUpGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

// One connection. Its rate-limit clocks belong to the connection and are touched only by
// its own reading task.
struct Client {
  uint64_t id = 0;
  std::shared_ptr<Connection> conn;
  // Set for a connection whose connect-time restores (the active lesson and saved session)
  // are still to come: every message but "ping" and "sound_check" waits for them, so the
  // restored session is still the first thing the client hears about. Null when nothing
  // is pending.
  std::shared_ptr<SetUpGate> set_up;
  // Set once the connection has ended, before it leaves the turns it was on: a turn never
  // takes it on after that, so nothing keeps a closed connection's slot.
  std::atomic<bool> gone{false};
  std::mutex write_mu;
  std::optional<SteadyTime> last_chat;
  std::optional<SteadyTime> last_tool;
  std::optional<SteadyTime> last_report;
};
using ClientPtr = std::shared_ptr<Client>;

// The active saved session as connecting pages were last sent it, serialised, and what it
// was read at: the store's write count and the active session's id. While neither moves,
// later pages get the same frame without the session being read again.
struct SentSession {
  std::string id;
  uint64_t writes = 0;
  SharedText frame;
};

// Makes a DAW adapter by name: the adapter and its display name.
struct MadeAdapter {
  std::shared_ptr<adapters::DAWAdapter> adapter;
  std::string display_name;
};
using AdapterFactory =
    std::function<Result<MadeAdapter>(const std::string& name, const std::string& host, int64_t port)>;

// What a server is built from. The chat handler, the session, the education engine, the
// adapter factory and the saved-session manager are required: Server::Create refuses a
// server without any of them, so no handler needs to ask whether they are there.
struct ServerParts {
  std::string host = "127.0.0.1";
  int64_t port = 9876;
  EngineSettings settings = EngineSettings::Defaults();
  std::shared_ptr<chat::ChatHandler> chat;
  // Runs every tool call, and owns the active DAW and its name.
  std::shared_ptr<session::ToolExecutor> session;
  std::shared_ptr<education::Engine> edu;
  // Optional: the knowledge texts by skill id, none when they could not be loaded (lessons
  // are then taught without them).
  std::shared_ptr<const education::KnowledgeIndex> knowledge_index;
  AdapterFactory adapter_factory;
  std::shared_ptr<sessions::SessionManager> sessions;
  // Optional: the rate limits' clock, the steady clock when empty.
  RateClock clock;
};

class Server {
 public:
  // A desktop app needs a few connections. At the cap the one idle longest (first one
  // that never sent a frame) is closed to make room; a request is refused with HTTP 503
  // only when that cannot help, so no number of clients can exhaust threads or descriptors.
  static constexpr size_t kMaxConnections = 64;
  // Tool calls, chat turns and other long tasks running at once; more are refused.
  static constexpr size_t kMaxTasks = 64;

  // The rate limits, per client: a chat turn, a direct tool call and an issue report are
  // each turned away until this long after the last one of its kind that was accepted.
  static constexpr std::chrono::milliseconds kChatGap{2000};
  static constexpr std::chrono::milliseconds kToolCallGap{500};
  static constexpr std::chrono::milliseconds kReportInterval{30000};

  // A handler receives the server, the client and the whole received frame.
  using Handler = std::function<void(Server&, const ClientPtr&, const Json& frame)>;

  // Every inbound type the interface may send.
  static const std::vector<std::string>& InboundTypes();

  // A server with every handler installed, not yet listening; an error names the required
  // part that is missing.
  static Result<std::unique_ptr<Server>> Create(ServerParts parts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the handler of one inbound type (replacing the built-in answer).
  void Handle(const std::string& type, Handler handler);
  // Runs `fn` on a client's reading task once its connection has ended, so per-client
  // state kept outside the Client record can be dropped. Install before Start.
  void OnClientGone(std::function<void(const ClientPtr&)> fn);

  // Binds and starts serving on tasks of its own. An address in use is an error here.
  Status Start();
  // Closes the listener and every connection at once, cancels running tasks and waits
  // for them.
  Status Stop();
  uint16_t Port() const;
  const std::string& host() const { return parts_.host; }

  // Nothing is sent to a client whose connection has ended, nor once the server stops.
  void Send(const ClientPtr& client, const Json& message);
  // One message for several clients, serialised once however many there are.
  void SendEach(const std::vector<ClientPtr>& clients, const Json& message);
  void SendEach(const std::vector<ClientPtr>& clients, const SharedText& frame);
  void Broadcast(const Json& message);
  // True from the start of Stop on: work done for clients ends early.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void Dispatch(const ClientPtr& client, std::string_view frame);

  // Runs a task on the server's bounded pool; it ends with the server: `fn` gets a context
  // cancelled by Stop. False (and logged) when it could not start: every thread of the pool
  // busy, or no thread to be had.
  bool Go(std::function<void(const ContextPtr&)> fn);
  // What a client is told when Go could not start its task.
  static constexpr const char* kBusyText = "The engine is busy: too many tasks running. Try again.";
  // The context of every task: cancelled by Stop.
  const ContextPtr& root() const { return root_; }

  // The active DAW's display name, as the session knows it.
  std::string GetDawName() const;
  static std::string DawSuffix(const std::string& daw_name);
  std::optional<education::Lesson> ActiveLessonForDAW() const;

  // Shared state, guarded by the server's lock.
  // The cancel of the running generation of each mode ("learn": a Learn turn or a lesson
  // step; "create": a Create turn): a stop, New Chat or a loaded session in one mode never
  // ends the other mode's turn.
  void SetCancelChat(const std::string& mode, std::shared_ptr<CancelFunc> cancel);
  // Clears the slot that still holds `cancel`: a finished turn must not clear the hook of a
  // newer one.
  void ClearCancelChat(const std::shared_ptr<CancelFunc>& cancel);
  // The mode's cancel; with no mode, the only one running (null when none or both run).
  std::shared_ptr<CancelFunc> CancelChat(const std::string& mode = "") const;
  // Stops the mode's running turn, if any, and waits up to `limit` for it to end (its reply
  // written and saved), so what replaces its conversation comes after it. False when the
  // turn was still running at the limit.
  bool StopChatAndWait(const std::string& mode, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // A running chat turn's route: clients that connect while it runs join it.
  void AddTurn(const std::shared_ptr<TurnRoute>& route);
  void RemoveTurn(const std::shared_ptr<TurnRoute>& route);
  void SetAuth(std::string token, std::string proxy_base_url);
  std::string AuthToken() const;
  std::string ProxyBaseURL() const;

  // Never null (see ServerParts).
  std::shared_ptr<chat::ChatHandler> chat() const { return parts_.chat; }
  std::shared_ptr<session::ToolExecutor> session() const { return parts_.session; }
  std::shared_ptr<education::Engine> edu() const { return parts_.edu; }
  // Null when the knowledge texts could not be loaded.
  std::shared_ptr<const education::KnowledgeIndex> knowledge_index() const { return parts_.knowledge_index; }
  const AdapterFactory& adapter_factory() const { return parts_.adapter_factory; }
  std::shared_ptr<sessions::SessionManager> sessions() const { return parts_.sessions; }
  const EngineSettings& settings() const { return parts_.settings; }
  // True when `gap` has passed on the server's clock since `last` (one of a client's
  // rate-limit times), which then moves to now; a turned-away message does not move it.
  bool Admit(std::optional<SteadyTime>& last, std::chrono::milliseconds gap) const;
  // The engine's start, on the steady clock.
  SteadyTime started_at() const { return started_at_; }
  size_t ClientCount() const;

 private:
  explicit Server(ServerParts parts);
  void OnConnection(std::shared_ptr<Connection> conn);
  void Serve(ClientPtr client);
  // The connect-time restores run on a task of their own, never in front of a new
  // connection's reads: a burst of connections is served in one pass, the restores run
  // once for all the connections that came while the last pass ran.
  void QueueSetUp(const ClientPtr& client);
  void SetUpLoop();
  // A connection that ended: marked gone, taken off every running turn and dropped from
  // the clients; the number of clients left.
  size_t Forget(const ClientPtr& client);
  // Queues a serialised frame on the client's connection, unless it is gone or the server
  // stops.
  void Write(const ClientPtr& client, const SharedText& frame);

  // What the server was built from, with the defaults filled in (host, port, clock).
  const ServerParts parts_;
  SteadyTime started_at_;

  mutable std::shared_mutex mu_;
  std::set<ClientPtr> clients_;
  std::map<std::string, std::shared_ptr<CancelFunc>> cancel_chat_;
  std::vector<std::shared_ptr<TurnRoute>> turns_;
  std::condition_variable_any chat_ended_;
  std::string auth_token_;
  std::string proxy_base_url_;

  std::map<std::string, Handler> handlers_;
  std::vector<std::function<void(const ClientPtr&)>> client_gone_;

  std::unique_ptr<Listener> listener_;
  std::mutex set_up_mu_;
  std::condition_variable set_up_cv_;
  std::vector<ClientPtr> set_up_queue_;
  bool set_up_stopping_ = false;
  std::thread set_up_thread_;
  SentSession sent_session_;  // the set-up task's own
  std::atomic<bool> stopping_{false};
  ContextPtr root_;
  CancelFunc cancel_root_;
  std::atomic<uint64_t> next_client_id_{1};
  // Twice the cap: connections closed to make room still hold their reader while it winds
  // down, and the listener bounds those too, so an upgraded client always finds a thread.
  TaskGroup readers_{2 * kMaxConnections + 8};
  WorkerPool tasks_{kMaxTasks};
};

// Installs the connection, model, DAW and tool-call handlers.
void RegisterCoreHandlers(Server& server);
// On Strudel, tells connecting pages what the engine keeps for them, none of it playing: the
// stored patterns, the learner's kept codes, the editor's draft and the tempo last set, kept
// across engine runs ("strudel_restore"), when the engine holds any of them.
void SendStrudelRestore(Server& server, const std::vector<ClientPtr>& clients);
// Installs the chat and sign-in handlers.
void RegisterChatHandlers(Server& server);
// Installs the model-selection and sign-out handlers.
void RegisterModelHandlers(Server& server);
// Installs the six saved-session handlers.
void RegisterSessionHandlers(Server& server);
// Sends clients that just connected the active saved session, when there is one; `last` is
// what the previous call sent, reused while it is current.
void SendActiveSession(Server& server, const std::vector<ClientPtr>& clients, SentSession& last);
// Installs the issue-report preview and confirm handlers.
void RegisterReportHandlers(Server& server);
// Installs the speech-to-text and text-to-speech relays.
void RegisterVoiceHandlers(Server& server);

}  // namespace velarion::ws
