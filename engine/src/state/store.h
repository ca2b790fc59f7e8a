#pragma once
// The engine's one persistent store: a single SQLite file (state.db) holding a key-value
// table, the tool-call log, lesson-step recaps and saved chat sessions. One Store is
// shared by every task; a plain mutex serialises every operation, reads included.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "state/sqlite.h"

namespace velarion::state {

// At most this many messages of a saved session are kept (the newest).
inline constexpr size_t kMaxSessionMessages = 2000;
// Previews are cut to at most this many bytes, on a character boundary.
inline constexpr size_t kPreviewBytes = 120;
// At most this many tool-call rows wait for the log writer; a call that finds the queue
// full waits for room rather than dropping its row.
inline constexpr size_t kToolCallQueueRows = 4096;
// How long the log writer gathers rows after the first before it commits them. A process
// that dies without an orderly stop loses the rows of about this moment and the write.
inline constexpr std::chrono::milliseconds kToolCallGather{2};

// One row of the tool-call log.
struct ToolCall {
  int64_t id = 0;
  std::string tool_name;
  std::string args_json;
  std::string result;
  double duration_ms = 0;
  double timestamp = 0;
  std::optional<std::string> lesson_id;
  std::optional<int64_t> step_number;
  std::string execution_mode;

  Json ToJson() const;
};

// One stored chat message.
struct SessionMessage {
  int64_t seq = 0;
  std::string role;
  std::string content;
  std::string timestamp;
  std::string model;
  std::string intent;
  std::string tool_name;
  std::string tool_status;
  // The tool-use id a tool_use row carries, or a tool_result row answers; kept so that a
  // restored conversation pairs results with their calls exactly. Empty in older files.
  std::string tool_use_id;

  Json ToJson() const;
};

// One saved chat session.
struct SavedSession {
  std::string id;
  std::string name;
  std::string daw_name;
  std::string daw_version;
  int64_t track_count = 0;
  int64_t message_count = 0;
  std::string preview;
  std::string daw_snapshot;
  std::string created_at;
  std::string updated_at;
  std::vector<SessionMessage> messages;

  Json ToJson() const;
};

// Where tools keep their snapshots: raw text values by key.
class StateAccessor {
 public:
  virtual ~StateAccessor() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Set(const std::string& key, const std::string& value) = 0;
};

class Store : public StateAccessor {
 public:
  // Opens or creates the database at `path` ("~" at the start means the home folder),
  // with a write-ahead journal and the schema brought up to date.
  static Result<std::unique_ptr<Store>> NewStore(const std::string& path);
  ~Store() override;

  const std::string& Path() const { return path_; }
  Status Close();

  // Key-value table. Get of a missing key gives empty text and no error.
  Result<std::string> Get(const std::string& key) override;
  Status Set(const std::string& key, const std::string& value) override;
  Status Delete(const std::string& key);
  // Deletes every key that begins with `prefix` exactly (byte for byte).
  Status DeletePrefix(const std::string& prefix);
  Status SetKV(const std::string& key, const Json& value);
  // The raw value; nullopt when there is no such row.
  Result<std::optional<std::string>> GetKV(const std::string& key);
  // The value decoded from JSON; nullopt when there is no such row.
  Result<std::optional<Json>> GetKVJson(const std::string& key);
  // When the row was last written (Unix seconds); nullopt when there is no such row.
  Result<std::optional<double>> GetKVUpdatedAt(const std::string& key);

  // Tool-call log. A call is queued and written behind the caller's back by one writer
  // thread, in call order, many rows to a transaction: the tool's reply never waits for
  // the disk. The returned status is only about queueing (an error once the store is
  // closed); a row that fails to be written later is logged as "Failed to log tool call"
  // by the writer and only that row is lost. Every reader of the log waits for the rows
  // queued before it, and Close writes everything queued before closing the file.
  Status LogToolCallWithSession(const std::string& tool_name, const Json* args, const Json* result,
                                const std::optional<std::string>& lesson_id, const std::optional<int64_t>& step_number,
                                const std::string& execution_mode, double duration_ms, const std::string& session_id);
  Status LogToolCall(const std::string& tool_name, const Json* args, const Json* result,
                     const std::optional<std::string>& lesson_id, const std::optional<int64_t>& step_number,
                     const std::string& execution_mode, double duration_ms);
  // Newest first, at most `limit` rows, optionally only one lesson's. On an error met while
  // stepping, the rows read so far come back in `rows` together with the error.
  Status GetToolCalls(int64_t limit, const std::optional<std::string>& lesson_id, std::vector<ToolCall>& rows);
  // Returns once every tool-call row queued before this call is written (or has failed).
  void FlushToolCalls();

  // Lesson-step recaps and statistics.
  Status SaveStepRecap(const std::string& lesson_id, int64_t step_number, const std::string& recap,
                       const std::optional<std::vector<std::string>>& tools_used,
                       const std::optional<std::vector<std::string>>& tools_failed,
                       const std::optional<double>& duration_seconds);
  Result<Json> GetStepToolStats(const std::string& lesson_id, int64_t step_number);

  // Saved sessions. SaveSession renumbers the caller's messages when it trims them.
  Status SaveSession(SavedSession& session);
  Status SaveSessionIncremental(int64_t last_saved_seq, SavedSession& session);
  Result<std::optional<SavedSession>> LoadSession(const std::string& id);
  Result<std::vector<SavedSession>> ListSessions();
  Status DeleteSession(const std::string& id);
  Status RenameSession(const std::string& id, const std::string& name);

  // Moves on after every write of a key or a saved session (failed ones too): what was read
  // after the count was taken is still what the store holds while the count stays. The
  // tool-call log does not move it.
  uint64_t WriteCount() const { return writes_.load(std::memory_order_acquire); }

 private:
  // Held by a write for its whole run: the count moves once the write is over.
  struct CountWrite {
    std::atomic<uint64_t>& writes;
    ~CountWrite() { writes.fetch_add(1, std::memory_order_release); }
  };

  // One tool-call row as queued: everything already encoded, the time taken at the call.
  struct PendingCall {
    std::string tool_name;
    std::string args_json;
    std::string status;
    double duration_ms = 0;
    double timestamp = 0;
    std::optional<std::string> lesson_id;
    std::optional<int64_t> step_number;
    std::string execution_mode;
    std::string session_id;
  };

  Store(std::unique_ptr<Database> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Status SaveSessionLocked(SavedSession& session);
  void WriteToolCalls();
  void WriteBatch(const std::vector<PendingCall>& batch);
  Status InsertToolCall(const PendingCall& row);

  std::unique_ptr<Database> db_;
  std::mutex mu_;
  std::atomic<uint64_t> writes_{0};
  std::string path_;
  // The tool-call insert runs on every call: it is compiled once, not per call.
  std::optional<Statement> log_call_;

  // The writer's queue. Lock order: queue_mu_ is never held while taking mu_.
  std::mutex queue_mu_;
  std::condition_variable queued_cv_;    // the writer waits here for rows or the stop
  std::condition_variable progress_cv_;  // callers wait here for room, readers for their rows
  std::vector<PendingCall> queue_;
  uint64_t queued_ = 0;   // rows ever queued
  uint64_t written_ = 0;  // rows the writer has finished with, written or failed
  int flush_waiters_ = 0;
  bool closing_ = false;
  std::thread writer_;  // started with the first row
};

// The education engine's view of the store: JSON values by key.
class EducationStore {
 public:
  explicit EducationStore(Store* s) : s_(s) {}
  Status Delete(const std::string& key);
  Status DeletePrefix(const std::string& prefix);
  // "key not found: <key>" (kind kNotFound) when missing.
  Result<Json> Get(const std::string& key);
  Status Set(const std::string& key, const Json& value);
  Result<std::optional<double>> UpdatedAt(const std::string& key);

 private:
  Store* s_;
};

inline EducationStore NewEducationStore(Store* store) { return EducationStore(store); }

// Current time as Unix seconds with a fraction.
double UnixNow();
// Current local time in RFC 3339 to the second ("2026-12-14T14:15:15+01:00", "...Z" in UTC).
std::string Rfc3339Now();

}  // namespace velarion::state
