#pragma once
// Saved chat sessions: the Create-mode conversation written to the state store as one
// session, saved every 120 s when it changed, before switching sessions and when leaving
// Create mode, and handed to every new connection. The manager is the one owner of which
// conversation the Create chat is: it loads the active session into the conversation when
// the engine starts, and every clear of it goes through here, so what the model is sent
// and what is saved never part.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_handler.h"
#include "state/store.h"

namespace velarion::sessions {

inline constexpr const char* kActiveSessionKey = "active_session_id";
// The Create chat's conversation in the engine. The page calls every chat "default"; a
// Create-mode turn runs in this one, so Learn's history (the conversation "default", which
// lessons clear and fill) never reaches a Create request, nor the other way round.
inline constexpr const char* kSessionConversation = "create";

class SessionManager {
 public:
  SessionManager(state::Store* store, std::shared_ptr<chat::ChatHandler> chat);
  ~SessionManager();

  std::string ActiveSessionID() const;
  void MarkDirty();
  bool Dirty() const;
  void EnsureSession() { (void)EnsureSessionID(); }
  std::string EnsureSessionID();
  void ClearActiveSession();

  // Every `period` (120 s in production), re-armed after each save.
  void StartAutoSave(std::chrono::milliseconds period = std::chrono::seconds(120));
  void StopAutoSave();
  void AutoSave();
  // Ends the timer and saves what the last period has not: an orderly stop keeps the
  // conversation up to its last answered turn.
  void FinishAutoSave();

  struct Saved {
    std::string id;
    std::string name;
  };
  Result<Saved> SaveSession(const std::string& name);
  Result<std::string> NewSession();
  Result<state::SavedSession> LoadSession(const std::string& id);
  Result<std::optional<state::SavedSession>> RestoreActiveSession();
  // New Chat in Create mode: a conversation that holds anything becomes a new session
  // (saved first when it changed), so the old session's last saved number never judges the
  // new chat. The new id, or nothing when the conversation was already empty.
  Result<std::optional<std::string>> ClearConversation();
  state::Store* store() const { return store_; }

  // Message forms.
  static std::vector<state::SessionMessage> ToStored(const std::vector<providers::Message>& messages,
                                                     const std::string& timestamp);
  static std::vector<providers::Message> ToConversation(const std::vector<state::SessionMessage>& rows);
  static Json ToInterface(const std::vector<state::SessionMessage>& rows);
  static Json SessionToMeta(const state::SavedSession& saved);
  // "Session — Dec 3, 2026" for today's local date.
  static std::string DefaultName();

 private:
  Status SaveCurrent(const std::string& name, bool incremental);
  void LoadIntoConversation(const state::SavedSession& saved);
  // At start: the active session's stored messages become the Create conversation.
  void LoadActiveAtStart();

  state::Store* store_;
  std::shared_ptr<chat::ChatHandler> chat_;
  std::mutex save_mu_;  // one save of the session at a time; taken before mu_
  mutable std::mutex mu_;
  std::string active_id_;
  bool dirty_ = false;
  // Counts MarkDirty calls: a save clears the mark only if none came while it ran, since
  // the conversation it wrote may have been read before that change.
  uint64_t marks_ = 0;
  int64_t last_saved_seq_ = 0;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool stopping_ = false;
  std::thread timer_;
};

// A random version-4 UUID, lower-case with hyphens.
std::string NewUUID();

}  // namespace velarion::sessions
