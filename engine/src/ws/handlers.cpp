// Handlers of the connection, DAW, mode and tool-call messages.
#include <chrono>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "sessions/session_manager.h"
#include "ws/frames.h"
#include "ws/lesson_messages.h"
#include "ws/server.h"

namespace velarion::ws {
namespace {

using std::chrono::seconds;

void OnStatus(Server& s, const ClientPtr& c, const Json&) {
  Json reply = {{"type", "status"}, {"connected", false}, {"recent_tool_calls", Json::array()}};
  const std::string daw = s.GetDawName();
  size_t tool_count = 0;
  auto chat = s.chat();
  if (auto p = chat->provider()) reply["provider"] = {{"name", p->ShortName()}, {"model", p->ModelID()}};
  if (auto source = chat->tool_source()) tool_count = source(daw).size();
  reply["daw"] = daw;
  // No DAW link reports its version.
  reply["daw_version"] = "";
  reply["tool_count"] = tool_count;
  s.Send(c, reply);
}

void OnGetSessionState(Server& s, const ClientPtr& c, const Json&) {
  Json disconnected = {{"type", "session_state"}, {"connected", false}};
  auto executor = s.session();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(5));
  Result<Json> info = Json();
  if (auto* provider = executor->DirectInfo()) {
    info = provider->GetSessionInfoDirect(ctx);
  } else {
    info = executor->CallTool(ctx, "get_session_info", Json::object());
  }
  cancel();
  if (!info.ok() || !info->is_object()) {
    s.Send(c, disconnected);
    return;
  }
  Json reply = *info;
  reply["type"] = "session_state";
  reply["connected"] = true;
  s.Send(c, reply);
}

void OnNewConversation(Server& s, const ClientPtr& c, const Json& frame) {
  std::string id;
  if (!ReadText(frame, "conversation_id", id) || id.empty()) id = "default";
  // A turn still running belongs to the chat being thrown away: its next rounds and tool
  // results must not land in the new one.
  auto chat = s.chat();
  s.StopChatAndWait(chat->app_mode() == "create" ? "create" : "learn");
  if (chat->app_mode() == "create") {
    // The Create chat is the saved session's: clearing it is the session manager's, which
    // starts a new session so the old one's numbering never judges the new chat.
    auto fresh = s.sessions()->ClearConversation();
    if (!fresh.ok()) {
      log::Error("New session failed", {{"error", fresh.error()}});
    } else if (*fresh) {
      s.Send(c, {{"type", "active_session"}, {"session_id", **fresh}, {"name", ""}});
    }
  } else {
    chat->conversations()->Clear(id);
    chat->conversations()->SetLesson(id, "");
    chat->SetLessonContext(nullptr);
  }
  s.Send(c, {{"type", "status"}, {"message", "Conversation '" + id + "' cleared"}});
}

void OnSetAppMode(Server& s, const ClientPtr& c, const Json& frame) {
  std::string mode;
  if (!ReadText(frame, "mode", mode)) {
    s.Send(c, ErrorFrame("Invalid set_app_mode payload"));
    return;
  }
  if (mode != "learn" && mode != "create") mode = "learn";
  log::Info("App mode set", {{"mode", mode}});
  auto chat = s.chat();
  if (chat->app_mode() == "create" && mode == "learn") {
    // Leaving Create mode saves the session when it has changes.
    s.Go([sessions = s.sessions()](const ContextPtr&) { sessions->AutoSave(); });
  }
  // The lesson keeps its place while the learner is in Create (a Create turn is never told
  // of it), so a return to Learn resumes it without building its step again.
  chat->SetAppMode(mode);
  s.Send(c, {{"type", "app_mode_set"}, {"mode", mode}});
}

void OnGetEducationState(Server& s, const ClientPtr& c, const Json&) { SendEducationState(s, c); }

void OnSwitchDAW(Server& s, const ClientPtr& c, const Json& frame) {
  std::string daw, host;
  int64_t port = 0;
  if (!ReadText(frame, "daw", daw) || !ReadText(frame, "host", host) || !ReadInt(frame, "port", port)) {
    s.Send(c, ErrorFrame("Invalid switch_daw payload"));
    return;
  }
  if (daw.empty()) {
    s.Send(c, ErrorFrame("Missing 'daw' field"));
    return;
  }
  auto executor = s.session();
  auto* swapper = executor->DAWSwitcher();
  if (!swapper) {
    s.Send(c, ErrorFrame("Session does not support adapter swapping"));
    return;
  }
  auto made = s.adapter_factory()(AsciiLower(daw), host.empty() ? "127.0.0.1" : host, port);
  if (!made.ok()) {
    s.Send(c, ErrorFrame("Failed to create adapter: " + made.error().text()));
    return;
  }

  // Every page asks for its DAW on each connect: reconnecting the active one would cut off
  // what it is doing (a playing Strudel pattern is hushed) for every client, so the DAW
  // that is already active and connected is only confirmed.
  if (host.empty() && port == 0) {
    auto active = swapper->RawAdapter();
    if (active && executor->ActiveDAW() == made->display_name) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(3));
      auto up = active->IsConnected(ctx);
      cancel();
      if (up.ok() && *up) {
        log::Info("DAW already active and connected", {{"daw", made->display_name}});
        s.Send(c, {{"type", "daw_switched"}, {"daw", made->display_name}, {"connected", true}});
        OnGetEducationState(s, c, frame);
        return;
      }
    }
  }

  bool connected = swapper->SwitchDAW(made->adapter, made->display_name, [&s](const ContextPtr&, const Json& message) {
    s.Broadcast(message);
    return Status::Ok();
  });
  // The session now names the new DAW; the chat and the saved sessions read it from there.
  log::Info("DAW switched", {{"daw", made->display_name}, {"connected", connected}});
  s.Send(c, {{"type", "daw_switched"}, {"daw", made->display_name}, {"connected", connected}});
  OnGetEducationState(s, c, frame);
}

// A stop names the mode whose turn it stops; one that names none (an older page) stops
// whatever runs.
void OnStop(Server& s, const ClientPtr& c, const Json& frame) {
  std::string mode;
  if (!ReadText(frame, "mode", mode) || (!mode.empty() && mode != "learn" && mode != "create")) {
    s.Send(c, ErrorFrame("Invalid stop payload"));
    return;
  }
  for (const char* m : {"learn", "create"}) {
    if (!mode.empty() && mode != m) continue;
    if (auto cancel = s.CancelChat(m)) {
      log::Info("Stopping active chat generation", {{"mode", m}});
      (*cancel)();
    }
  }
}

void OnToolCall(Server& s, const ClientPtr& c, const Json& frame) {
  if (!s.Admit(c->last_tool, Server::kToolCallGap)) {
    s.Send(c, ErrorFrame("Too many tool calls. Please wait."));
    return;
  }
  std::string tool;
  Json args = Json::object();
  const Json* a = Find(frame, "arguments");
  if (!ReadText(frame, "tool", tool) || (a && !a->is_null() && !a->is_object())) {
    s.Send(c, ErrorFrame("Invalid tool call payload"));
    return;
  }
  if (a && a->is_object()) args = *a;
  auto executor = s.session();
  auto run = [&s, c, executor, tool, args = std::move(args)](const ContextPtr& root) {
    auto [ctx, cancel] = Context::WithTimeout(root, seconds(30));
    auto result = executor->CallTool(ctx, tool, args);
    cancel();
    Json body = result.ok() ? std::move(*result) : Json{{"status", "error"}, {"message", result.error().text()}};
    s.Send(c, {{"type", "tool_result"}, {"tool", tool}, {"result", std::move(body)}});
    c->conn->HoldPlace(false);
  };
  // The client waits for this reply: its connection holds its place meanwhile.
  c->conn->HoldPlace(true);
  // A call that waits on nothing outside the engine is over before a hand-over to another
  // thread would be; any other runs on the server's bounded pool, so this client's next
  // message is read meanwhile.
  if (executor->AnswersAtOnce(tool)) {
    run(s.root());
    return;
  }
  bool started = s.Go(std::move(run));
  if (!started) {
    c->conn->HoldPlace(false);
    s.Send(c,
           {{"type", "tool_result"},
            {"tool", tool},
            {"result", {{"status", "error"}, {"message", "The engine is busy: too many tasks running. Try again."}}}});
  }
}

// The Strudel adapter behind the session, or null when another DAW is active.
std::shared_ptr<adapters::DAWAdapter> StrudelAdapter(Server& s) {
  if (AsciiLower(s.GetDawName()).find("strudel") == std::string::npos) return nullptr;
  auto* swapper = s.session()->DAWSwitcher();
  return swapper ? swapper->RawAdapter() : nullptr;
}

// The learner's own code from the page's Strudel editor: its draft (what the editor holds,
// for a reload), or code the editor is about to show something else in place of, kept
// where the page offers it back.
void OnStrudelKeepCode(Server& s, const ClientPtr& c, const Json& frame) {
  std::string code;
  const Json* draft = Find(frame, "draft");
  if (!ReadText(frame, "code", code) || (draft && !draft->is_boolean())) {
    s.Send(c, ErrorFrame("Invalid strudel_keep_code payload"));
    return;
  }
  auto adapter = StrudelAdapter(s);
  if (!adapter) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto kept =
      adapter->SendRawCommand(ctx, "keep_code", {{"code", code}, {"draft", draft && draft->get<bool>()}}, std::nullopt);
  cancel();
  if (!kept.ok() || GetString(*kept, "status") == "error") {
    s.Send(c, ErrorFrame("Strudel code not kept: " + (kept.ok() ? GetString(*kept, "message") : kept.error().text())));
  }
}

}  // namespace

void SendStrudelRestore(Server& server, const std::vector<ClientPtr>& clients) {
  auto adapter = StrudelAdapter(server);
  if (!adapter) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto patterns = adapter->SendRawCommand(ctx, "get_patterns", Json::object(), std::nullopt);
  auto kept = adapter->SendRawCommand(ctx, "get_kept_code", Json::object(), std::nullopt);
  auto tempo = adapter->SendRawCommand(ctx, "get_tempo", Json::object(), std::nullopt);
  cancel();
  if (!patterns.ok() || !kept.ok()) return;
  // The tempo last set, this run or an earlier one: a reopened page starts at its own default.
  const Json* bpm = tempo.ok() ? Find(*tempo, "bpm") : nullptr;
  if (bpm && !bpm->is_number()) bpm = nullptr;
  Json list = Json::array();
  if (const Json* p = Find(*patterns, "patterns"); p && p->is_array()) {
    for (const auto& item : *p) list.push_back({{"id", GetString(item, "id")}, {"code", GetString(item, "code")}});
  }
  const Json* codes = Find(*kept, "codes");
  const bool none_kept = !codes || !codes->is_array() || codes->empty();
  // A page that comes to an engine holding nothing has nothing to put back.
  if (list.empty() && none_kept && GetString(*kept, "draft").empty() && !bpm) return;
  Json message = {{"type", "strudel_restore"},
                  {"data",
                   {{"patterns", list},
                    {"kept", codes && codes->is_array() ? *codes : Json::array()},
                    {"draft", GetString(*kept, "draft")}}}};
  if (bpm) message["data"]["tempo"] = *bpm;
  server.SendEach(clients, message);
}

void RegisterCoreHandlers(Server& server) {
  server.Handle("strudel_keep_code", OnStrudelKeepCode);
  server.Handle("status", OnStatus);
  server.Handle("get_session_state", OnGetSessionState);
  server.Handle("new_conversation", OnNewConversation);
  server.Handle("set_app_mode", OnSetAppMode);
  server.Handle("switch_daw", OnSwitchDAW);
  server.Handle("stop", OnStop);
  server.Handle("tool_call", OnToolCall);
  server.Handle("get_education_state", OnGetEducationState);
}

}  // namespace velarion::ws
