/*
 * Accepts WebSocket connections, reads each on its own thread and passes every JSON frame to the
 * handler registered for its "type". A new connection is also queued for one set-up thread, which
 * replays the lesson, the saved session and the running turns, then opens the client's gate;
 * handlers other than the two fixed answers wait for that gate. Long work runs in tasks under a
 * root context. Clients, turns, cancel functions and sign-in data share mu_, while write_mu orders
 * the frames sent to one client. Stop cancels the root context, closes the connections and waits
 * for readers and tasks.
 */
#include "ws/server.h"

#include <algorithm>
#include <iterator>

#include "common/log.h"
#include "common/text.h"
#include "ws/lesson_messages.h"
#include "ws/turn_route.h"

namespace velarion::ws {

// The constructor gives each of these types a placeholder, so a listed type without a real handler
// is reported as not available, while an unlisted one is reported as unknown.
const std::vector<std::string>& Server::InboundTypes() {
  static const std::vector<std::string> kTypes = {"chat",
                                                  "stop",
                                                  "ping",
                                                  "sound_check",
                                                  "status",
                                                  "get_session_state",
                                                  "set_auth_token",
                                                  "logout",
                                                  "set_model",
                                                  "get_models",
                                                  "new_conversation",
                                                  "switch_daw",
                                                  "set_app_mode",
                                                  "tool_call",
                                                  "get_education_state",
                                                  "get_course_lessons",
                                                  "select_course",
                                                  "goto_step",
                                                  "lesson_start",
                                                  "lesson_advance",
                                                  "lesson_leave",
                                                  "reset_progress",
                                                  "get_lesson_chat",
                                                  "save_session",
                                                  "new_session",
                                                  "load_session",
                                                  "list_sessions",
                                                  "delete_session",
                                                  "rename_session",
                                                  "debug_report",
                                                  "debug_report_confirm",
                                                  "voice_audio",
                                                  "voice_synthesize",
                                                  "strudel_keep_code"};
  return kTypes;
}

// Names the first missing part in the order of the table. The rest of the class dereferences these
// parts without checking, so this is where their absence has to be caught.
Result<std::unique_ptr<Server>> Server::Create(ServerParts parts) {
  const std::pair<bool, const char*> required[] = {{parts.chat != nullptr, "chat handler"},
                                                   {parts.session != nullptr, "session"},
                                                   {parts.edu != nullptr, "education engine"},
                                                   {static_cast<bool>(parts.adapter_factory), "adapter factory"},
                                                   {parts.sessions != nullptr, "session manager"}};
  for (const auto& [present, name] : required) {
    if (!present) return Errorf("build WebSocket server: no {}", name);
  }
  return std::unique_ptr<Server>(new Server(std::move(parts)));
}

namespace {

// Port 0 turns into 9876, so it cannot be used to ask the system for a free port. The clock can be
// replaced, and Admit measures its gaps with it.
ServerParts WithDefaults(ServerParts parts) {
  if (parts.host.empty()) parts.host = "127.0.0.1";
  if (parts.port == 0) parts.port = 9876;
  if (!parts.clock) parts.clock = [] { return std::chrono::steady_clock::now(); };
  return parts;
}

}  // namespace

Server::Server(ServerParts parts)
    : parts_(WithDefaults(std::move(parts))), started_at_(std::chrono::steady_clock::now()) {
  // Tasks started through Go receive this context, and Stop cancels it.
  std::tie(root_, cancel_root_) = Context::WithCancel(Context::Background());
  // Until a subsystem installs its handler, a known type gets a clear answer instead of
  // silence.
  for (const auto& type : InboundTypes()) {
    handlers_[type] = [type](Server& s, const ClientPtr& c, const Json&) {
      s.Send(c, {{"type", "error"}, {"message", "\"" + type + "\" is not available in this version of the engine"}});
    };
  }
  // Registration order matters from here on: each Handle call overwrites the placeholder, or an
  // earlier handler, of the same type.
  handlers_["ping"] = [](Server& s, const ClientPtr& c, const Json&) { s.Send(c, {{"type", "pong"}}); };
  handlers_["sound_check"] = [](Server& s, const ClientPtr& c, const Json&) {
    s.Send(c, {{"type", "sound_check"}, {"roles", Json::object()}, {"daw", "Unknown"}});
  };
  RegisterCoreHandlers(*this);
  RegisterChatHandlers(*this);
  RegisterModelHandlers(*this);
  RegisterReportHandlers(*this);
  RegisterVoiceHandlers(*this);
  RegisterSessionHandlers(*this);
  RegisterLessonHandlers(*this);
}

// Also runs after an explicit Stop, so Stop has to tolerate a second call. A destructor has no way
// to pass on the status.
Server::~Server() { (void)Stop(); }

// Takes no lock, and Dispatch reads the map from many threads without one, so handlers must be
// registered before Start.
void Server::Handle(const std::string& type, Handler handler) { handlers_[type] = std::move(handler); }
// Callbacks run in the order they were added, on the client's reading thread, and like handlers
// must be added before Start.
void Server::OnClientGone(std::function<void(const ClientPtr&)> fn) { client_gone_.push_back(std::move(fn)); }

// The listener comes first, so a failure to listen returns without a thread to clean up.
// Connections that arrive before the set-up thread runs simply wait in its queue.
Status Server::Start() {
  ListenerOptions options;
  options.host = parts_.host;
  options.port = static_cast<uint16_t>(parts_.port);
  options.allowed_origins = parts_.settings.allowed_origins;
  options.max_connections = kMaxConnections;
  log::Info("WebSocket server starting", {{"addr", "ws://" + parts_.host + ":" + std::to_string(parts_.port)}});
  auto listener = Listener::Start(options, [this](std::shared_ptr<Connection> conn) { OnConnection(std::move(conn)); });
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  set_up_thread_ = std::thread([this] { SetUpLoop(); });
  return Status::Ok();
}

Status Server::Stop() {
  // First, so that the connect-time set-up stops between two clients and nothing is queued
  // for connections about to close.
  stopping_ = true;
  {
    // Set under the mutex so that the set-up thread cannot miss the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(set_up_mu_);
    set_up_stopping_ = true;
  }
  set_up_cv_.notify_all();
  // Tells running tasks to finish early; without it the wait for them at the end could last as
  // long as their work.
  cancel_root_();
  if (listener_) listener_->Stop();
  // Before it ends, the set-up thread opens the gates of the clients it still held, so no reader
  // is left waiting at a gate when the readers are waited for below.
  if (set_up_thread_.joinable()) set_up_thread_.join();
  {
    // The lock must be gone before the wait below: each reader takes mu_ in Forget on its way out.
    // Closing the connections is what ends their blocking reads.
    std::unique_lock lock(mu_);
    for (const auto& c : clients_) c->conn->Close();
  }
  readers_.Wait();
  tasks_.Wait();
  return Status::Ok();
}

// Before Start this is the configured port, afterwards the listener's own.
uint16_t Server::Port() const { return listener_ ? listener_->Port() : static_cast<uint16_t>(parts_.port); }

size_t Server::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

// On false the function never runs, so a caller that promised an answer has to deal with that
// itself.
bool Server::Go(std::function<void(const ContextPtr&)> fn) {
  if (tasks_.TrySubmit([this, fn = std::move(fn)] { fn(root_); })) return true;
  log::Error("Task not started: too many running or no thread available", {{"running", tasks_.Pending()}});
  return false;
}

// Prepares the client completely, including its id and gate, before a thread can see it. The id is
// the key under which handlers keep state for this client.
void Server::OnConnection(std::shared_ptr<Connection> conn) {
  auto client = std::make_shared<Client>();
  client->id = next_client_id_++;
  client->conn = std::move(conn);
  client->set_up = std::make_shared<SetUpGate>();
  auto serve = [this, client] {
    try {
      Serve(client);
    } catch (const std::exception& e) {
      // Out of memory, in practice (an address-space limit): this client is dropped and
      // the others are served on.
      client->conn->Close();
      // The clean-up may itself run out of memory. A second exception is swallowed, because one
      // that escaped the thread would end the whole process.
      try {
        Forget(client);
        log::Error("Connection ended by an error", {{"error", e.what()}});
        for (const auto& gone : client_gone_) gone(client);
      } catch (const std::exception&) {
      }
    }
  };
  // The client was not yet added to clients_, so closing the connection is all that has to be
  // undone.
  if (!readers_.Go(std::move(serve))) {
    log::Error("Connection refused: no thread available for it", {{"clients", readers_.Running()}});
    client->conn->Close();
  }
}

// The whole life of one connection: register, read until the connection ends, unregister. Frames
// are handled one after another, so a client's messages keep their order and a slow handler delays
// the next one.
void Server::Serve(ClientPtr client) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    // Broadcasts can reach the client from here on, even before its set-up has run.
    clients_.insert(client);
    total = clients_.size();
  }
  log::Info("Client connected", {{"total", total}});
  QueueSetUp(client);

  for (;;) {
    auto frame = client->conn->Read();
    if (!frame.ok()) {
      // A closed connection is the normal end and is not worth a warning.
      if (frame.error().kind() != Error::Kind::kClosed) log::Warn("WebSocket read error", {{"error", frame.error()}});
      break;
    }
    Dispatch(client, *frame);
  }

  client->conn->Close();
  size_t remaining = Forget(client);
  log::Info("Client disconnected", {{"remaining", remaining}});
  // Run last, on the thread that ran this client's handlers, so none of its handlers can still be
  // adding state while the callbacks remove it.
  for (const auto& gone : client_gone_) gone(client);
}

size_t Server::Forget(const ClientPtr& client) {
  // Set before the lock is taken, so writers and the set-up thread start skipping this client at
  // once.
  client->gone = true;
  std::vector<std::shared_ptr<TurnRoute>> running;
  size_t remaining;
  {
    std::unique_lock lock(mu_);
    clients_.erase(client);
    remaining = clients_.size();
    // Copied so that Leave is called without mu_ held.
    running = turns_;
  }
  // A turn that runs for minutes would otherwise hold every page that came and went
  // meanwhile, each one's connection kept open and counted against the cap until the turn
  // ends.
  for (const auto& route : running) route->Leave(client);
  return remaining;
}

void Server::QueueSetUp(const ClientPtr& client) {
  {
    std::lock_guard lock(set_up_mu_);
    if (!set_up_stopping_) {
      set_up_queue_.push_back(client);
      set_up_cv_.notify_one();
      return;
    }
  }
  // Once a stop has begun nobody empties the queue, so the gate is opened here; otherwise the
  // reader would wait at it in Dispatch.
  client->set_up->Open();
}

// Serves the clients in batches: if three pages connect while one batch is being restored, the
// next round takes all three and restores once.
void Server::SetUpLoop() {
  for (;;) {
    std::vector<ClientPtr> batch;
    {
      std::unique_lock lock(set_up_mu_);
      set_up_cv_.wait(lock, [this] { return set_up_stopping_ || !set_up_queue_.empty(); });
      // Takes the whole queue and leaves it empty, so the lock is not held during the restores.
      batch.swap(set_up_queue_);
      if (set_up_stopping_) {
        lock.unlock();
        for (const auto& c : batch) c->set_up->Open();
        return;
      }
    }
    // The lesson context is the chat handler's, one for every client, and the saved session
    // is the same for all of them: one restore, serialised once, serves the whole batch.
    // Connections that closed meanwhile are skipped; a stop ends the set-up between steps.
    std::vector<ClientPtr> open;
    // The full batch is kept beside this list, because the gates of closed connections must open
    // too.
    std::copy_if(batch.begin(), batch.end(), std::back_inserter(open), [](const ClientPtr& c) { return !c->gone; });
    // Asked again before each step, since a stop can begin at any moment during the restores.
    auto more = [&] { return !open.empty() && !stopping(); };
    try {
      if (more()) RestoreActiveLessonState(*this, open.front());
      if (more()) SendActiveSession(*this, open, sent_session_);
      if (more()) SendStrudelRestore(*this, open);
      // A turn still running (the page before a reload started it) goes on to these too.
      std::vector<std::shared_ptr<TurnRoute>> running;
      {
        // Works on a copy of the list, so that turns can start and end while clients are being
        // joined.
        std::shared_lock lock(mu_);
        running = turns_;
      }
      for (const auto& route : running) {
        for (const auto& c : open) {
          if (more()) route->Join(c);
        }
      }
    } catch (const std::exception& e) {
      log::Error("Connect-time restore failed", {{"error", e.what()}});
    }
    // Placed after the catch so that a failed restore still opens the gates; the clients then go
    // on without the restored state.
    for (const auto& c : batch) c->set_up->Open();
  }
}

// Runs the handler on the calling thread. A frame that is not a JSON object, or whose "type" is
// not a string, is answered as invalid; one with no "type" keeps the empty name and is answered as
// unknown.
void Server::Dispatch(const ClientPtr& client, std::string_view frame) {
  auto parsed = ParseJson(frame);
  if (!parsed.ok() || !parsed->is_object()) {
    Send(client, {{"type", "error"}, {"message", "Invalid JSON"}});
    return;
  }
  std::string type;
  if (const Json* t = Find(*parsed, "type")) {
    if (!t->is_string()) {
      Send(client, {{"type", "error"}, {"message", "Invalid JSON"}});
      return;
    }
    type = t->get<std::string>();
  }
  auto it = handlers_.find(type);
  if (it == handlers_.end()) {
    Send(client, {{"type", "error"}, {"message", "Unknown message type: " + type}});
    return;
  }
  // The two fixed answers touch no state, so they never wait for the restores.
  if (client->set_up && type != "ping" && type != "sound_check") client->set_up->Wait();
  // Nothing between here and the catch in OnConnection handles an exception, so a handler that
  // throws costs its client the connection.
  it->second(*this, client, *parsed);
}

void Server::Write(const ClientPtr& client, const SharedText& frame) {
  // A connection that ended, or one the stop is about to close, would refuse the frame.
  if (client->gone || stopping()) return;
  // Handlers, tasks and broadcasts may write to the same client at once; the lock lets one frame
  // finish before the next begins.
  std::lock_guard lock(client->write_mu);
  // A failed write is only logged. Removing the client is left to its reading thread.
  if (auto st = client->conn->WriteShared(frame); !st.ok()) {
    log::Warn("Failed to send message", {{"error", st.error()}});
  }
}

void Server::Send(const ClientPtr& client, const Json& message) {
  // Checked here as well as in Write, to spare the serialising when nobody will receive it.
  if (client->gone || stopping()) return;
  Write(client, std::make_shared<const std::string>(WriteJson(message)));
}

void Server::SendEach(const std::vector<ClientPtr>& clients, const SharedText& frame) {
  for (const auto& c : clients) Write(c, frame);
}

void Server::SendEach(const std::vector<ClientPtr>& clients, const Json& message) {
  // A large message (a saved session of megabytes) is serialised once, and its bytes are
  // held once however many connections still write it.
  SharedText frame;
  for (const auto& c : clients) {
    if (c->gone || stopping()) continue;
    // Serialised for the first client that can still take it, so a list of departed clients costs
    // nothing.
    if (!frame) frame = std::make_shared<const std::string>(WriteJson(message));
    Write(c, frame);
  }
}

void Server::Broadcast(const Json& message) {
  std::vector<ClientPtr> clients;
  {
    // The list is copied, so mu_ is free during the writes. A client that leaves meanwhile is
    // skipped in SendEach.
    std::shared_lock lock(mu_);
    clients.assign(clients_.begin(), clients_.end());
  }
  SendEach(clients, message);
}

// An empty `last` is admitted at once. With a gap of 1000 ms and a last admission at 5000, a call
// at 5400 is refused and leaves 5000 in place, so one at 6000 passes. No lock is taken, so `last`
// should be used from one thread.
bool Server::Admit(std::optional<SteadyTime>& last, std::chrono::milliseconds gap) const {
  auto now = parts_.clock();
  if (last && now - *last < gap) return false;
  last = now;
  return true;
}

std::string Server::GetDawName() const { return parts_.session->ActiveDAW(); }

// The first match in this order wins, whatever the letter case: a name containing both "fl" and
// "reaper" gives "_fl". An empty or unmatched name gives no suffix.
std::string Server::DawSuffix(const std::string& daw_name) {
  std::string lower = AsciiLower(daw_name);
  if (lower.find("fl") != std::string::npos) return "_fl";
  if (lower.find("reaper") != std::string::npos) return "_reaper";
  if (lower.find("strudel") != std::string::npos) return "_strudel";
  return "";
}

std::optional<education::Lesson> Server::ActiveLessonForDAW() const {
  // Only lessons of the current DAW compete, so a variant started on another DAW never
  // shadows the lesson in progress here.
  return parts_.edu->GetActiveLesson(DawSuffix(GetDawName()));
}

// One slot per mode. A new function replaces the old one without calling it.
void Server::SetCancelChat(const std::string& mode, std::shared_ptr<CancelFunc> cancel) {
  std::unique_lock lock(mu_);
  cancel_chat_[mode] = std::move(cancel);
}

// Called with the function a turn registered. Comparing pointers keeps a turn that ends late from
// clearing the slot of the turn that replaced it.
void Server::ClearCancelChat(const std::shared_ptr<CancelFunc>& cancel) {
  {
    std::unique_lock lock(mu_);
    for (auto& [mode, held] : cancel_chat_) {
      if (held == cancel) held.reset();
    }
  }
  // Wakes the waiters in StopChatAndWait, which then look at the slot again under mu_.
  chat_ended_.notify_all();
}

// For a named mode, cancels its turn and waits until the slot is given up. True also when nothing
// was running; false means the limit passed first.
bool Server::StopChatAndWait(const std::string& mode, std::chrono::milliseconds limit) {
  auto cancel = CancelChat(mode);
  if (!cancel) return true;
  log::Info("Stopping the running chat turn", {{"mode", mode}});
  (*cancel)();
  std::unique_lock lock(mu_);
  bool ended = chat_ended_.wait_for(lock, limit, [&] {
    auto it = cancel_chat_.find(mode);
    // A different function in the slot means that a newer turn took over, which also counts as
    // ended. The condition is tested before the first sleep, so a turn that ended in the meantime
    // causes no wait.
    return it == cancel_chat_.end() || it->second != cancel;
  });
  if (!ended) log::Warn("Chat turn still running after its stop", {{"mode", mode}});
  return ended;
}

// With an empty mode it looks for the one running turn: none or several give null, since it could
// not tell which of several was meant.
std::shared_ptr<CancelFunc> Server::CancelChat(const std::string& mode) const {
  std::shared_lock lock(mu_);
  if (!mode.empty()) {
    auto it = cancel_chat_.find(mode);
    return it == cancel_chat_.end() ? nullptr : it->second;
  }
  std::shared_ptr<CancelFunc> only;
  for (const auto& [m, held] : cancel_chat_) {
    // A finished turn leaves its slot in the map with a null function.
    if (!held) continue;
    if (only) return nullptr;
    only = held;
  }
  return only;
}

// From here on the set-up thread joins new clients to this turn, and Forget takes departing ones
// off it.
void Server::AddTurn(const std::shared_ptr<TurnRoute>& route) {
  std::unique_lock lock(mu_);
  turns_.push_back(route);
}

// A copy of the list taken earlier may still hold the route, so Join and Leave can reach it after
// this call.
void Server::RemoveTurn(const std::shared_ptr<TurnRoute>& route) {
  std::unique_lock lock(mu_);
  std::erase(turns_, route);
}

// Replaces both values under one lock; signing out passes two empty strings.
void Server::SetAuth(std::string token, std::string proxy_base_url) {
  std::unique_lock lock(mu_);
  auth_token_ = std::move(token);
  proxy_base_url_ = std::move(proxy_base_url);
}

// Returns a copy made under the lock, so the caller's text is unaffected by a later SetAuth.
std::string Server::AuthToken() const {
  std::shared_lock lock(mu_);
  return auth_token_;
}

std::string Server::ProxyBaseURL() const {
  std::shared_lock lock(mu_);
  return proxy_base_url_;
}

}  // namespace velarion::ws
