/*
 * Keeps one chat conversation and its stored session in step. The store holds flat rows, one per
 * content block, while the conversation groups blocks into messages, so saving goes through
 * ToStored and loading through ToConversation. SaveCurrent copies the id, last saved number and
 * mark count under mu_, writes without that lock, then retakes it to record the outcome.
 * NewSession and LoadSession save unsaved changes first, then replace the conversation, then move
 * the active id. A timer thread, guarded by its own lock, calls AutoSave.
 */
#include "sessions/session_manager.h"

#include <ctime>
#include <map>
#include <random>

#include "common/log.h"
#include "common/text.h"

namespace velarion::sessions {
namespace {

// Milliseconds since 1970 for an RFC 3339 text; the current time when it does not parse.
int64_t ParseTimestamp(const std::string& text) {
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // strptime reads down to whole seconds and returns the unread tail, which the steps below
  // consume piece by piece: fraction, then zone.
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return now_ms();
  int64_t millis = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      // Digits past the third are stepped over, not rounded: ".123987" gives 123.
      if (digits < 3) millis = millis * 10 + (*rest - '0');
      ++digits;
      ++rest;
    }
    // Short fractions are scaled up to milliseconds: ".5" goes 5, 50, 500.
    while (digits > 0 && digits < 3) {
      millis *= 10;
      ++digits;
    }
  }
  int64_t offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int sign = *rest == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return now_ms();
    // A positive offset means local time is ahead of UTC, so it is subtracted below:
    // 12:00:00+02:00 gives 7200 and ends as 10:00:00 UTC.
    offset = sign * (hh * 3600 + mm * 60);
    rest += 6;
  } else {
    return now_ms();
  }
  if (*rest != '\0') return now_ms();
  // timegm takes the fields as UTC; mktime would apply the machine's own zone on top of the
  // offset.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return secs * 1000 + millis;
}

}  // namespace

std::string NewUUID() {
  // The generator is shared by all callers and is not thread-safe, so both halves are drawn under
  // the lock.
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  uint64_t hi, lo;
  {
    std::lock_guard lock(mu);
    hi = rng();
    lo = rng();
  }
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[40];
  // The upper half fills the groups of 8, 4 and 4 digits, the lower half those of 4 and 12. With
  // hyphens that is 36 characters, which fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

SessionManager::SessionManager(state::Store* store, std::shared_ptr<chat::ChatHandler> chat)
    : store_(store), chat_(std::move(chat)) {
  // A failed or empty read leaves active_id_ empty, and LoadActiveAtStart then returns at once.
  if (auto id = store_->Get(kActiveSessionKey); id.ok() && !id->empty()) active_id_ = *id;
  LoadActiveAtStart();
}

void SessionManager::LoadActiveAtStart() {
  std::string id = ActiveSessionID();
  if (id.empty()) return;
  auto stored = store_->LoadSession(id);
  if (!stored.ok()) {
    log::Error("Load active session failed", {{"error", stored.error()}, {"id", id}});
    return;
  }
  // No row yet (a new session never saved): the id is kept, the chat starts empty.
  if (!*stored) return;
  LoadIntoConversation(**stored);
  std::lock_guard lock(mu_);
  dirty_ = false;
  // The last row's number becomes the baseline that the next save compares with and continues
  // from.
  last_saved_seq_ = (*stored)->messages.empty() ? 0 : (*stored)->messages.back().seq;
}

// The thread uses this object's members and must be joined before they go. Nothing is saved here;
// FinishAutoSave does that.
SessionManager::~SessionManager() { StopAutoSave(); }

std::string SessionManager::ActiveSessionID() const {
  std::lock_guard lock(mu_);
  return active_id_;
}

void SessionManager::MarkDirty() {
  std::lock_guard lock(mu_);
  dirty_ = true;
  ++marks_;
}

bool SessionManager::Dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

std::string SessionManager::EnsureSessionID() {
  std::lock_guard lock(mu_);
  // The test and the creation share one lock, so two callers racing here get the same id.
  if (active_id_.empty()) {
    active_id_ = NewUUID();
    (void)store_->Set(kActiveSessionKey, active_id_);
  }
  return active_id_;
}

// Forgets the session but leaves the conversation alone. With the last saved number at 0, the next
// save is a full one and skips the shrink check.
void SessionManager::ClearActiveSession() {
  std::lock_guard lock(mu_);
  active_id_.clear();
  dirty_ = false;
  last_saved_seq_ = 0;
  (void)store_->Delete(kActiveSessionKey);
}

std::string SessionManager::DefaultName() {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900: month 11, day 3, year 126 gives "Dec 3, 2026". The
  // escaped bytes are the dash in UTF-8.
  return "Session \xE2\x80\x94 " + std::string(kMonths[local.tm_mon]) + " " + std::to_string(local.tm_mday) + ", " +
         std::to_string(local.tm_year + 1900);
}

// Numbers rows from 1 on every call, so a conversation that has only grown gives its earlier
// blocks the same numbers again. Incremental saves rely on this to tell new rows from saved ones.
std::vector<state::SessionMessage> SessionManager::ToStored(const std::vector<providers::Message>& messages,
                                                            const std::string& timestamp) {
  std::vector<state::SessionMessage> out;
  std::map<std::string, std::string> tool_names;  // tool-use id to tool name
  int64_t seq = 0;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      state::SessionMessage row;
      // All rows of one call share the caller's timestamp; from SaveCurrent that is the time of
      // the save, not of each message.
      row.timestamp = timestamp;
      if (b->type == "tool_use") {
        row.role = "tool_use";
        row.tool_name = b->tool_name;
        row.tool_use_id = b->tool_id;
        row.content = b->tool_input.is_null() ? "null" : WriteJson(b->tool_input);
        // Filled during the walk, so a result finds its tool's name if the call came earlier in
        // the conversation.
        tool_names[b->tool_id] = b->tool_name;
      } else if (b->type == "tool_result") {
        row.role = "tool_result";
        // Results carry the name of the call they answer, so the interface can label them.
        if (auto it = tool_names.find(b->tool_use_id); it != tool_names.end()) row.tool_name = it->second;
        row.tool_use_id = b->tool_use_id;
        row.content = b->content;
        row.tool_status = b->is_error ? "error" : "success";
      } else {
        // Skipped before seq advances, so empty text leaves no gap and the last number equals the
        // row count. SaveCurrent compares the two on that footing.
        if (b->type == "text" && b->text.empty()) continue;
        row.role = m.role;
        row.content = b->text;
      }
      row.seq = ++seq;
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Rebuilds messages by joining neighbouring rows of the same role. Rows user, assistant, tool_use,
// tool_result become three messages: user, assistant with text and tool use, and user with the
// result.
std::vector<providers::Message> SessionManager::ToConversation(const std::vector<state::SessionMessage>& rows) {
  std::vector<providers::Message> out;
  // Tool uses of the latest assistant message, for rows stored without their ids: results
  // are paired with them in order.
  std::vector<std::string> pending_uses;
  size_t next_use = 0;
  std::map<std::string, std::string> last_use_by_name;
  for (const auto& row : rows) {
    std::string role = row.role == "tool_use" ? "assistant" : row.role == "tool_result" ? "user" : row.role;
    std::shared_ptr<providers::ContentBlock> block;
    if (row.role == "tool_use") {
      // A row without an id gets one from its number, so row 5 becomes "restore_5". The result
      // fallbacks below depend on this form.
      std::string id = row.tool_use_id.empty() ? "restore_" + std::to_string(row.seq) : row.tool_use_id;
      Json input;
      if (auto parsed = ParseJson(row.content); parsed.ok() && parsed->is_object()) input = *parsed;
      block = std::make_shared<providers::ContentBlock>(providers::ContentBlock::ToolUse(id, row.tool_name, input));
      // A tool use that opens an assistant message starts a new list. After assistant text the
      // list keeps growing instead, and next_use carries on from the last result seen.
      if (out.empty() || out.back().role != "assistant") {
        pending_uses.clear();
        next_use = 0;
      }
      pending_uses.push_back(id);
      last_use_by_name[row.tool_name] = id;
    } else if (row.role == "tool_result") {
      std::string id = row.tool_use_id;
      // A missing id is looked for in three steps: the next use in order, the latest use of the
      // same tool, then the number just before this row. With uses restore_3 and restore_4
      // waiting, the first result takes restore_3 and the second restore_4.
      if (id.empty() && next_use < pending_uses.size()) id = pending_uses[next_use];
      if (id.empty()) {
        auto it = last_use_by_name.find(row.tool_name);
        id = it != last_use_by_name.end() && !row.tool_name.empty() ? it->second
                                                                    : "restore_" + std::to_string(row.seq - 1);
      }
      // Advances even when the row had its own id, so rows with and without ids can mix and still
      // line up.
      ++next_use;
      block = std::make_shared<providers::ContentBlock>(
          providers::ContentBlock::ToolResult(id, row.content, row.tool_status == "error"));
    } else {
      block = std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(row.content));
    }
    if (!out.empty() && out.back().role == role) {
      out.back().content.push_back(block);
    } else {
      out.push_back(providers::Message{role, {block}});
    }
  }
  return out;
}

Json SessionManager::ToInterface(const std::vector<state::SessionMessage>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) {
    Json m = {{"id", "restored_" + std::to_string(row.seq)},
              {"role", row.role},
              {"content", row.content},
              {"timestamp", ParseTimestamp(row.timestamp)}};
    if (!row.tool_name.empty()) m["toolName"] = row.tool_name;
    // Built from the row number, even when the row has a stored tool-use id.
    if (row.role == "tool_use") m["toolUseId"] = "restore_" + std::to_string(row.seq);
    if (!row.tool_status.empty()) m["toolStatus"] = row.tool_status;
    if (!row.model.empty()) m["modelId"] = row.model;
    if (!row.intent.empty()) m["modelIntent"] = row.intent;
    if (row.role == "tool_result") {
      auto parsed = ParseJson(row.content);
      // An object or null goes out as structured data with the text emptied. Plain text, arrays
      // and numbers stay in content.
      if (parsed.ok() && (parsed->is_object() || parsed->is_null())) {
        m["toolResult"] = *parsed;
        m["content"] = "";
      }
    }
    list.push_back(std::move(m));
  }
  return list;
}

Json SessionManager::SessionToMeta(const state::SavedSession& s) {
  std::string preview = s.preview;
  for (char& c : preview) {
    // Swaps one byte for another, so the length is unchanged before the cut below.
    if (c == '\n') c = ' ';
  }
  return {{"id", s.id},
          {"name", s.name},
          {"daw_name", s.daw_name},
          {"daw_version", s.daw_version},
          {"track_count", s.track_count},
          {"message_count", s.message_count},
          {"preview", std::string(CutUtf8(preview, state::kPreviewBytes))},
          {"created_at", s.created_at},
          {"updated_at", s.updated_at}};
}

Status SessionManager::SaveCurrent(const std::string& name, bool incremental) {
  // Held through the store write, so an older copy of the conversation cannot land after a newer
  // one.
  std::lock_guard serial(save_mu_);
  std::string id;
  int64_t last;
  uint64_t marks;
  {
    std::lock_guard lock(mu_);
    id = active_id_;
    last = last_saved_seq_;
    // Read before the conversation is fetched: a change marked after this point makes the counts
    // differ at the end, and the session stays dirty.
    marks = marks_;
  }
  if (id.empty()) return Status::Ok();
  auto conversation = chat_->conversations()->GetAllMessages(kSessionConversation);
  if (conversation.empty()) return Status::Ok();
  auto rows = ToStored(conversation, state::Rfc3339Now());
  int64_t count = static_cast<int64_t>(rows.size());
  // Every clear of the conversation starts a new session, so a shorter conversation than
  // the one last saved means something cut it short: it must not overwrite the session.
  if (last > 0 && count < last / 2) {
    log::Error("Skipping save: message count dropped significantly", {{"current", count}, {"lastSaved", last}});
    return Status::Ok();
  }
  state::SavedSession saved;
  saved.id = id;
  saved.name = name;
  if (saved.name.empty()) {
    // An unnamed save keeps the name already stored, so auto-saves do not undo a name the user
    // chose.
    if (auto stored = store_->LoadSession(id); stored.ok() && *stored && !(*stored)->name.empty()) {
      saved.name = (*stored)->name;
    } else {
      saved.name = DefaultName();
    }
  }
  // The DAW the conversation was held with, as the session knows it; no DAW link reports
  // its version.
  saved.daw_name = chat_->daw_name();
  saved.daw_version = "";
  saved.daw_snapshot = "{}";
  saved.messages = std::move(rows);
  // Without a baseline there is nothing to add to, so a session's first save is full even when an
  // incremental one was asked for.
  bool took_incremental = incremental && last > 0;
  Status st = took_incremental ? store_->SaveSessionIncremental(last, saved) : store_->SaveSession(saved);
  if (!st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    // The active session may have changed during the write. Recording this row count against
    // another session would upset its shrink check and its next incremental save.
    if (active_id_ == id) {
      if (marks_ == marks) dirty_ = false;
      last_saved_seq_ = saved.messages.empty() ? 0 : saved.messages.back().seq;
    }
  }
  log::Info("Session saved", {{"id", id},
                              {"name", saved.name},
                              {"messages", count},
                              {"incremental", took_incremental},
                              {"new_since_last", count - last}});
  return Status::Ok();
}

void SessionManager::AutoSave() {
  // A session marked unsaved is saved whether or not it has a row or an id yet: a chat
  // that changed the conversation is never left out for want of either.
  if (!Dirty()) return;
  (void)EnsureSessionID();
  // A failed save leaves the session dirty, so the next period tries again.
  if (auto st = SaveCurrent("", true); !st.ok()) log::Error("Auto-save session failed", {{"error", st.error()}});
}

void SessionManager::StartAutoSave(std::chrono::milliseconds period) {
  std::lock_guard lock(timer_mu_);
  if (timer_.joinable()) return;
  // StopAutoSave leaves this true; without the reset a restarted thread would exit at its first
  // wait.
  stopping_ = false;
  timer_ = std::thread([this, period] {
    std::unique_lock timer_lock(timer_mu_);
    for (;;) {
      // The period counts from the end of the previous save.
      if (timer_cv_.wait_for(timer_lock, period, [&] { return stopping_; })) return;
      // Released during the save so that StopAutoSave can set its flag without waiting for the
      // store.
      timer_lock.unlock();
      AutoSave();
      timer_lock.lock();
      if (stopping_) return;
    }
  });
}

void SessionManager::StopAutoSave() {
  std::thread t;
  {
    std::lock_guard lock(timer_mu_);
    stopping_ = true;
    // The thread is moved out so the join below runs without the lock. The loop needs that lock to
    // see stopping_, and joining while holding it would deadlock. A repeated call finds nothing to
    // join.
    t = std::move(timer_);
  }
  timer_cv_.notify_all();
  if (t.joinable()) t.join();
}

void SessionManager::FinishAutoSave() {
  // Stopping first waits out a save in progress, so the final one runs with the timer gone.
  StopAutoSave();
  AutoSave();
}

Result<SessionManager::Saved> SessionManager::SaveSession(const std::string& name) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (active_id_.empty()) {
      std::string fresh = NewUUID();
      // The new id becomes active once the store has accepted it; on failure the manager still has
      // none.
      if (auto st = store_->Set(kActiveSessionKey, fresh); !st.ok()) return st.error();
      active_id_ = fresh;
    }
    id = active_id_;
  }
  if (auto st = SaveCurrent(name, false); !st.ok()) return st.error();
  // Read back because SaveCurrent may have chosen the name itself.
  auto stored = store_->LoadSession(id);
  if (!stored.ok()) return stored.error();
  // An empty conversation writes no row, so the id and the requested name are returned as they
  // are.
  if (!*stored) return Saved{id, name};
  return Saved{(*stored)->id, (*stored)->name};
}

Result<std::string> SessionManager::NewSession() {
  // Must come before the clear, since SaveCurrent reads the conversation being replaced.
  if (Dirty() && !ActiveSessionID().empty()) (void)SaveCurrent("", true);
  chat_->conversations()->Clear(kSessionConversation);
  std::string id = NewUUID();
  {
    std::lock_guard lock(mu_);
    active_id_ = id;
    dirty_ = false;
    // The baseline must change with the id: kept at 40, it would make SaveCurrent refuse a new
    // chat of 2 rows.
    last_saved_seq_ = 0;
    if (auto st = store_->Set(kActiveSessionKey, id); !st.ok()) return st.error();
  }
  return id;
}

void SessionManager::LoadIntoConversation(const state::SavedSession& saved) {
  // A turn of the conversation replaced knows it by its question, which the new one lacks:
  // the turn adds nothing to it.
  auto conversations = chat_->conversations();
  // Cleared first so that the replace below finds the conversation empty.
  conversations->Clear(kSessionConversation);
  conversations->ReplaceIfEmpty(kSessionConversation, ToConversation(saved.messages));
}

Result<state::SavedSession> SessionManager::LoadSession(const std::string& id) {
  // Saving before the read also means that reloading the current session picks up its latest
  // turns.
  if (Dirty() && !ActiveSessionID().empty()) (void)SaveCurrent("", true);
  auto stored = store_->LoadSession(id);
  if (!stored.ok()) return stored.error();
  // The conversation and active id are still untouched here, so an unknown id leaves the current
  // session in place.
  if (!*stored) return Errorf("session not found: {}", id);
  const state::SavedSession& saved = **stored;
  LoadIntoConversation(saved);
  {
    std::lock_guard lock(mu_);
    active_id_ = id;
    dirty_ = false;
    last_saved_seq_ = saved.messages.empty() ? 0 : saved.messages.back().seq;
    if (auto st = store_->Set(kActiveSessionKey, id); !st.ok()) return st.error();
  }
  log::Info("Session loaded", {{"id", id}, {"name", saved.name}, {"messages", saved.messages.size()}});
  return saved;
}

Result<std::optional<state::SavedSession>> SessionManager::RestoreActiveSession() {
  std::string id = ActiveSessionID();
  if (id.empty()) return std::optional<state::SavedSession>();
  // Turns not saved yet are written first, so the client is handed the conversation as it
  // stands.
  if (Dirty()) {
    // Reported rather than ignored, since the rows read below would lack the unsaved turns.
    if (auto st = SaveCurrent("", true); !st.ok()) return st.error();
  }
  auto stored = store_->LoadSession(id);
  if (!stored.ok()) return stored.error();
  // No row yet: a new session not saved so far (New Chat, or a first turn still running).
  // Its id stays active, so the chat that fills it is saved under it.
  if (!*stored) return std::optional<state::SavedSession>();
  // The conversation in memory is never replaced here: the manager loaded it at start and
  // owns every change since; a connection only learns what it is.
  log::Info("Active session restored",
            {{"id", id}, {"name", (*stored)->name}, {"messages", (*stored)->messages.size()}});
  return stored;
}

Result<std::optional<std::string>> SessionManager::ClearConversation() {
  if (chat_->conversations()->GetAllMessages(kSessionConversation).empty()) {
    std::lock_guard lock(mu_);
    // Nothing shown and nothing to compare with: a save numbers the next chat from 1.
    if (last_saved_seq_ > 0) {
      active_id_.clear();
      dirty_ = false;
      last_saved_seq_ = 0;
      (void)store_->Delete(kActiveSessionKey);
    }
    return std::optional<std::string>();
  }
  auto id = NewSession();
  if (!id.ok()) return id.error();
  return std::optional<std::string>(*id);
}

}  // namespace velarion::sessions
