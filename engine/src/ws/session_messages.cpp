// Handlers of the saved-session messages, and the restore every new connection gets.
#include "common/log.h"
#include "sessions/session_manager.h"
#include "ws/frames.h"
#include "ws/server.h"

namespace velarion::ws {

using sessions::SessionManager;

void SendActiveSession(Server& server, const std::vector<ClientPtr>& clients, SentSession& last) {
  auto manager = server.sessions();
  // Taken before the session is read: a write that lands meanwhile moves the count on, and
  // the next pages get the session read again. Turns not saved yet are saved by the restore.
  const uint64_t writes = manager->store()->WriteCount();
  const std::string id = manager->ActiveSessionID();
  const bool current = last.frame && !manager->Dirty() && last.id == id && last.writes == writes;
  if (!current) {
    last = {};
    auto restored = manager->RestoreActiveSession();
    if (!restored.ok()) {
      log::Error("Restore active session failed", {{"error", restored.error()}});
      return;
    }
    if (!*restored) return;
    const auto& s = **restored;
    Json message = {{"type", "active_session"},
                    {"session_id", s.id},
                    {"name", s.name},
                    {"messages", SessionManager::ToInterface(s.messages)}};
    last = {id, writes, std::make_shared<const std::string>(WriteJson(message))};
  }
  server.SendEach(clients, last.frame);
}

void RegisterSessionHandlers(Server& server) {
  auto manager = server.sessions();
  auto text_field = &ReadText;
  server.Handle("save_session", [manager, text_field](Server& s, const ClientPtr& c, const Json& frame) {
    std::string name;
    if (!text_field(frame, "name", name)) {
      s.Send(c, ErrorFrame("Invalid save_session payload"));
      return;
    }
    auto saved = manager->SaveSession(name);
    if (!saved.ok()) {
      log::Error("Save session failed", {{"error", saved.error()}});
      s.Send(c, ErrorFrame("Failed to save session"));
      return;
    }
    s.Send(c, {{"type", "session_saved"}, {"session_id", saved->id}, {"name", saved->name}});
  });
  server.Handle("new_session", [manager](Server& s, const ClientPtr& c, const Json&) {
    // As for a loaded session: the running Create turn ends, and is saved with the session it
    // belongs to (the part shown so far included), before the new one takes its place.
    s.StopChatAndWait("create");
    auto id = manager->NewSession();
    if (!id.ok()) {
      log::Error("New session failed", {{"error", id.error()}});
      s.Send(c, ErrorFrame("Failed to create new session"));
      return;
    }
    s.Send(c, {{"type", "active_session"}, {"session_id", *id}, {"name", ""}});
  });
  server.Handle("load_session", [manager, text_field](Server& s, const ClientPtr& c, const Json& frame) {
    std::string id;
    if (!text_field(frame, "session_id", id)) {
      s.Send(c, ErrorFrame("Invalid load_session payload"));
      return;
    }
    // A turn still running belongs to the conversation being replaced: it ends, and is
    // saved with its own session, before the loaded one takes its place.
    s.StopChatAndWait("create");
    auto loaded = manager->LoadSession(id);
    if (!loaded.ok()) {
      log::Error("Load session failed", {{"error", loaded.error()}, {"session_id", id}});
      s.Send(c, ErrorFrame("Failed to load session: " + loaded.error().text()));
      return;
    }
    s.Send(c, {{"type", "session_restored"},
               {"session_id", loaded->id},
               {"name", loaded->name},
               {"messages", SessionManager::ToInterface(loaded->messages)}});
  });
  server.Handle("list_sessions", [manager](Server& s, const ClientPtr& c, const Json&) {
    auto list = manager->store()->ListSessions();
    if (!list.ok()) {
      log::Error("List sessions failed", {{"error", list.error()}});
      s.Send(c, ErrorFrame("Failed to list sessions"));
      return;
    }
    Json sessions = Json::array();
    for (const auto& session : *list) sessions.push_back(SessionManager::SessionToMeta(session));
    s.Send(c, {{"type", "session_list"}, {"sessions", sessions}});
  });
  server.Handle("delete_session", [manager, text_field](Server& s, const ClientPtr& c, const Json& frame) {
    std::string id;
    if (!text_field(frame, "session_id", id)) {
      s.Send(c, ErrorFrame("Invalid delete_session payload"));
      return;
    }
    const bool active = manager->ActiveSessionID() == id;
    if (active) s.StopChatAndWait("create");
    if (auto st = manager->store()->DeleteSession(id); !st.ok()) {
      log::Error("Delete session failed", {{"error", st.error()}, {"session_id", id}});
      s.Send(c, ErrorFrame("Failed to delete session"));
      return;
    }
    if (active && manager->ActiveSessionID() == id) manager->ClearActiveSession();
    s.Send(c, {{"type", "session_deleted"}, {"session_id", id}});
  });
  server.Handle("rename_session", [manager, text_field](Server& s, const ClientPtr& c, const Json& frame) {
    std::string id, name;
    if (!text_field(frame, "session_id", id) || !text_field(frame, "name", name)) {
      s.Send(c, ErrorFrame("Invalid rename_session payload"));
      return;
    }
    if (auto st = manager->store()->RenameSession(id, name); !st.ok()) {
      log::Error("Rename session failed", {{"error", st.error()}, {"session_id", id}});
      s.Send(c, ErrorFrame("Failed to rename session"));
      return;
    }
    s.Send(c, {{"type", "session_renamed"}, {"session_id", id}, {"name", name}});
  });
}

}  // namespace velarion::ws
