/*
 * Keeps key-value pairs, the tool-call log, lesson step recaps and chat sessions in one SQLite
 * file. Once the store is open, work on the connection happens under mu_, which the public methods
 * take themselves, while InsertToolCall and SaveSessionLocked expect it to be held. Logged tool
 * calls go to a queue under queue_mu_ instead, and a writer thread moves them to the database in
 * batches; the methods that read the log flush that queue first. Closing lets the writer drain the
 * queue before the connection goes away.
 */
#include "state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"

namespace velarion::state {
namespace {

// Runs at each opening, and IF NOT EXISTS leaves existing tables as they are, so a new column
// needs an entry in kMigrations as well. Two columns, tool_calls.session_id and
// session_messages.tool_use_id, come only from there, even in a new file. UNIQUE(session_id, seq)
// lets an incremental save skip rows already stored, and UNIQUE(lesson_id, step_number) makes a
// second recap replace the first.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS tool_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tool_name TEXT NOT NULL,
  args_json TEXT,
  result_status TEXT,
  duration_ms REAL,
  timestamp REAL NOT NULL,
  lesson_id TEXT,
  step_number INTEGER,
  execution_mode TEXT DEFAULT 'ai'
);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  data_json TEXT NOT NULL,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS step_recaps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lesson_id TEXT NOT NULL,
  step_number INTEGER NOT NULL,
  recap TEXT NOT NULL,
  tools_used TEXT,
  tools_failed TEXT,
  duration_seconds REAL,
  completed_at REAL NOT NULL,
  UNIQUE(lesson_id, step_number)
);
CREATE TABLE IF NOT EXISTS user_progress (
  skill_id TEXT PRIMARY KEY,
  level INTEGER NOT NULL DEFAULT 0,
  last_practiced REAL,
  practice_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_name ON tool_calls(tool_name);
CREATE INDEX IF NOT EXISTS idx_tool_calls_ts ON tool_calls(timestamp);
CREATE INDEX IF NOT EXISTS idx_tool_calls_lesson ON tool_calls(lesson_id);
CREATE INDEX IF NOT EXISTS idx_step_recaps_lesson ON step_recaps(lesson_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_name ON snapshots(name);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  daw_name TEXT NOT NULL DEFAULT '',
  daw_version TEXT NOT NULL DEFAULT '',
  track_count INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  preview TEXT NOT NULL DEFAULT '',
  daw_snapshot TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  intent TEXT NOT NULL DEFAULT '',
  tool_name TEXT NOT NULL DEFAULT '',
  tool_status TEXT NOT NULL DEFAULT '',
  UNIQUE(session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_session_messages_session ON session_messages(session_id);
)sql";

// Each fails harmlessly once its column exists.
constexpr const char* kMigrations[] = {
    "ALTER TABLE tool_calls ADD COLUMN execution_mode TEXT DEFAULT 'ai'",
    "ALTER TABLE tool_calls ADD COLUMN session_id TEXT DEFAULT ''",
    "ALTER TABLE session_messages ADD COLUMN tool_use_id TEXT NOT NULL DEFAULT ''",
};

// ScanSession reads these by position and SaveSessionLocked binds ten values in this order, so all
// three must change together.
constexpr const char* kSessionColumns =
    "id, name, daw_name, daw_version, track_count, message_count, preview, daw_snapshot, created_at, updated_at";

// Fills the session's own columns only; `messages` stays empty until LoadSession adds the rows.
SavedSession ScanSession(const Statement& st) {
  SavedSession s;
  s.id = st.Text(0);
  s.name = st.Text(1);
  s.daw_name = st.Text(2);
  s.daw_version = st.Text(3);
  s.track_count = st.Int(4);
  s.message_count = st.Int(5);
  s.preview = st.Text(6);
  s.daw_snapshot = st.Text(7);
  s.created_at = st.Text(8);
  s.updated_at = st.Text(9);
  return s;
}

// The content of the last non-empty "assistant" message, cut to the preview length.
std::string PreviewOf(const std::vector<SessionMessage>& messages) {
  // Walks back from the end past tool rows and empty replies: for assistant "ok", tool_use "{}",
  // tool_result "1" the preview is "ok".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && !it->content.empty()) {
      return std::string(CutUtf8(it->content, kPreviewBytes));
    }
  }
  return {};
}

// Inserts the rows through one prepared statement. The caller holds the transaction, so an error
// halfway is undone by its rollback. With `ignore_existing`, a row whose seq is already stored for
// the session is skipped and the stored one keeps its content; without it, a repeated seq is an
// error.
Status InsertMessages(Database& db, const std::string& session_id, const std::vector<const SessionMessage*>& messages,
                      bool ignore_existing) {
  auto st = db.Prepare(std::string(ignore_existing ? "INSERT OR IGNORE" : "INSERT") +
                       " INTO session_messages (session_id, seq, role, content, timestamp, model, intent, tool_name, "
                       "tool_status, tool_use_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return st.error().Wrap("prepare insert");
  for (const SessionMessage* m : messages) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so this comes
    // before the binds.
    st->Reset();
    st->Bind(1, session_id)
        .Bind(2, m->seq)
        .Bind(3, m->role)
        .Bind(4, m->content)
        .Bind(5, m->timestamp)
        .Bind(6, m->model)
        .Bind(7, m->intent)
        .Bind(8, m->tool_name)
        .Bind(9, m->tool_status)
        .Bind(10, m->tool_use_id);
    if (auto rs = st->Run(); !rs.ok()) return Wrapf(rs.error(), "insert message seq {}", m->seq);
  }
  return Status::Ok();
}

// Creates `dir` and its missing parents with mode 0700: they hold the user's conversations.
// Folders that already exist keep their permissions (the database may live in a folder of
// the user's choosing, such as the home folder itself), except the engine's own data folder.
Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Status::Ok();
  std::filesystem::path parent = dir.parent_path();
  // Ends the recursion at the top: a relative name such as "data" has an empty parent, and the
  // root is its own parent.
  if (!parent.empty() && parent != dir) {
    if (auto st = MakeDirs(parent); !st.ok()) return st;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return Status::Ok();
  // Saved at once, because the calls below may change errno.
  int err = errno;
  // Another process may have made the folder between the first test and mkdir; that counts as
  // success.
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return Status::Ok();
  // Something other than a folder has the name, so the message says "not a directory" instead of
  // "exists".
  if (err == EEXIST) err = ENOTDIR;
  return Errorf("mkdir {}: {}", dir.string(), std::generic_category().message(err));
}

// The engine's own data folder (~/.velarion), made private when an earlier version or
// another program left it open to other users; only while it is the user's own folder.
void TightenDataFolder(const std::filesystem::path& dir) {
  auto home = platform::HomeDir();
  if (!home.ok()) return;
  std::filesystem::path own = (std::filesystem::path(*home) / ".velarion").lexically_normal();
  // Compares the paths as text after resolving "." and "..", without looking at links on disk.
  if (dir.lexically_normal() != own) return;
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place fails the folder test and is left
  // alone.
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  // A mode of 0755 has 055 in the group and other bits, so it becomes 0700; 0700 itself is not
  // touched.
  if ((st.st_mode & 077) != 0) ::chmod(own.c_str(), st.st_mode & 0700);
}

// Makes the database file private: created 0600 when missing (SQLite gives its journal
// files the database's mode), tightened when it already exists in the data folder.
void PrivateDatabaseFile(const std::string& path, bool in_data_folder) {
  // The mode counts only when the file is created here. O_NOFOLLOW makes a link as the last path
  // part fail, and a failure is passed over, leaving it to the database open that follows to
  // report what it finds.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  // fstat looks at the descriptor already open, so the checks and the change apply to the same
  // file. A mode of 0644 becomes 0600.
  if (in_data_folder && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0600);
  }
  ::close(fd);
}

Json StringList(const std::vector<std::string>& names) {
  // Starts as an array so that no names are written as "[]" and not as "null".
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return list;
}

}  // namespace

// Seconds since 1970 with a fraction. A double near 1.8e9 resolves about a quarter of a
// microsecond, so two calls can share a timestamp; GetToolCalls therefore also sorts by id.
double UnixNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  // A zero offset is written "Z", not "+00:00".
  if (offset == 0) return std::string(buf) + "Z";
  char zone[48];
  char sign = offset < 0 ? '-' : '+';
  // Made positive before the division, since a negative remainder would put a second sign in the
  // minutes: -12600 seconds gives sign '-', 3 hours and 30 minutes, so "-03:30".
  if (offset < 0) offset = -offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return std::string(buf) + zone;
}

Json ToolCall::ToJson() const {
  Json j = {{"id", id},
            {"tool_name", tool_name},
            {"args_json", args_json},
            {"result_status", result},
            {"duration_ms", duration_ms},
            {"timestamp", timestamp},
            {"execution_mode", execution_mode}};
  // A call made outside a lesson has no lesson_id or step_number key at all, rather than a null
  // one.
  if (lesson_id) j["lesson_id"] = *lesson_id;
  if (step_number) j["step_number"] = *step_number;
  return j;
}

Json SessionMessage::ToJson() const {
  Json j = {{"seq", seq}, {"role", role}, {"content", content}, {"timestamp", timestamp}};
  // The optional texts are stored as empty strings when unset, and an empty one gets no key.
  if (!model.empty()) j["model"] = model;
  if (!intent.empty()) j["intent"] = intent;
  if (!tool_name.empty()) j["tool_name"] = tool_name;
  if (!tool_status.empty()) j["tool_status"] = tool_status;
  return j;
}

Json SavedSession::ToJson() const {
  Json j = {{"id", id},
            {"name", name},
            {"daw_name", daw_name},
            {"daw_version", daw_version},
            {"track_count", track_count},
            {"message_count", message_count},
            {"preview", preview},
            {"daw_snapshot", daw_snapshot},
            {"created_at", created_at},
            {"updated_at", updated_at}};
  // A session from ListSessions carries no messages, so its JSON has no "messages" key;
  // message_count still gives the stored number.
  if (!messages.empty()) {
    Json list = Json::array();
    for (const auto& m : messages) list.push_back(m.ToJson());
    j["messages"] = std::move(list);
  }
  return j;
}

// Prepares the path, the folder and the file's mode before SQLite opens the file, then sets the
// journal mode and creates the schema. A failure in any step that is checked returns an error and
// no store. The writer thread is not started here; the first logged tool call does that.
Result<std::unique_ptr<Store>> Store::NewStore(const std::string& path_in) {
  std::string path = path_in;
  // "~" and "~/..." are the home folder, as for every other path the engine reads; "~name/..."
  // is left as typed (another user's home is never guessed at).
  if (path == "~" || path.rfind("~/", 0) == 0) {
    auto home = platform::HomeDir();
    if (!home.ok()) return home.error().Wrap("expand home dir");
    // Drops the "~". The slashes that follow must go too, because joining an absolute path to the
    // home folder would replace it: "~/db/state.db" leaves "db/state.db".
    std::string rest = path.substr(1);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    path = (std::filesystem::path(*home) / rest).lexically_normal().string();
    // "~" alone joins to the home folder with a trailing slash, which is removed here.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
  }

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part and lives in the current folder, so there is nothing to
  // create.
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir); !st.ok()) return st.error().Wrap("create db directory");
    TightenDataFolder(dir);
  }
  {
    auto home = platform::HomeDir();
    // Decides only whether an existing file's mode is tightened; a missing file is created 0600 in
    // any folder.
    bool in_data_folder =
        home.ok() && dir.lexically_normal() == (std::filesystem::path(*home) / ".velarion").lexically_normal();
    // Must come before SQLite opens the file: SQLite then finds it with its private mode, and
    // closing a second descriptor later would drop the POSIX locks this process holds on the file.
    PrivateDatabaseFile(path, in_data_folder);
  }

  // A file that cannot be opened or created reads as a failure of the journal-mode step,
  // the first thing done with the file, whether SQLite notices at open or at that statement,
  // so callers see one text for it.
  auto db = Database::Open(path);
  if (!db.ok()) return db.error().Wrap("set WAL mode");
  if (auto st = (*db)->Exec("PRAGMA journal_mode=WAL"); !st.ok()) {
    (void)(*db)->Close();
    return st.error().Wrap("set WAL mode");
  }
  // With a write-ahead journal, syncing at checkpoints instead of at every commit keeps
  // the database consistent and costs at most the last moments of the call log on a power
  // cut; a sync per tool call would cost milliseconds each.
  (void)(*db)->Exec("PRAGMA synchronous=NORMAL");

  // The store owns the connection from here on, so an early return below closes it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(std::move(*db), path));
  {
    std::lock_guard lock(store->mu_);
    // One transaction for the whole script: run statement by statement, a new file took a
    // commit (and its journal writes) per table and index, on the way to the first answer.
    // A migration that fails (its column exists) fails alone and leaves the transaction open.
    Status schema;
    {
      // Scoped to this block so that a rollback runs before the connection is closed below.
      auto tx = Transaction::Begin(*store->db_);
      if (!tx.ok()) {
        schema = tx.error();
      } else if (schema = store->db_->Exec(kSchema); schema.ok()) {
        for (const char* migration : kMigrations) (void)store->db_->Exec(migration);
        schema = (*tx)->Commit();
      }
    }  // rolled back here unless committed
    // The store's destructor calls Close again after the lock above is released; Database::Close
    // answers a second call with Ok.
    if (!schema.ok()) {
      (void)store->db_->Close();
      return schema.error().Wrap("init schema");
    }
  }
  return store;
}

Store::~Store() { (void)Close(); }

// Stops the writer, then closes the connection. The order matters: the writer needs queue_mu_ to
// drain the queue and mu_ to write it, so neither is held during the join. A second call finds no
// thread to join and a closed database, and succeeds.
Status Store::Close() {
  std::thread writer;
  {
    std::lock_guard lock(queue_mu_);
    // From here on LogToolCallWithSession refuses new rows, so the writer's queue can only shrink
    // and no new writer is started.
    closing_ = true;
    writer = std::move(writer_);
  }
  queued_cv_.notify_all();
  // Wakes callers blocked on a full queue, who then get the "closed" error.
  progress_cv_.notify_all();
  if (writer.joinable()) writer.join();  // writes what is still queued
  std::lock_guard lock(mu_);
  // The kept insert statement is finalized first; left open, it would hold the connection alive
  // past the close.
  log_call_.reset();
  return db_->Close();
}

// A missing key reads as an empty string, the same as a stored empty value; GetKV tells the two
// apart.
Result<std::string> Store::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("SELECT value FROM kv WHERE key = ?");
  if (!st.ok()) return Wrapf(st.error(), "kv get {}", Quote(key));
  st->Bind(1, key);
  auto row = st->Step();
  if (!row.ok()) return Wrapf(row.error(), "kv get {}", Quote(key));
  if (!*row) return std::string();
  return st->Text(0);
}

Status Store::Set(const std::string& key, const std::string& value) {
  // Built before the lock is taken and destroyed after it is released, so it spans the wait for
  // the lock too.
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES (?, ?, ?)");
  if (!st.ok()) return Wrapf(st.error(), "kv set {}", Quote(key));
  st->Bind(1, key).Bind(2, value).Bind(3, UnixNow());
  if (auto rs = st->Run(); !rs.ok()) return Wrapf(rs.error(), "kv set {}", Quote(key));
  return Status::Ok();
}

// Deleting a key that is not there succeeds.
Status Store::Delete(const std::string& key) {
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("DELETE FROM kv WHERE key = ?");
  if (!st.ok()) return Wrapf(st.error(), "kv delete {}", Quote(key));
  st->Bind(1, key);
  if (auto rs = st->Run(); !rs.ok()) return Wrapf(rs.error(), "kv delete {}", Quote(key));
  return Status::Ok();
}

Status Store::DeletePrefix(const std::string& prefix) {
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  // A byte-exact prefix test: LIKE would treat "_" and "%" as wildcards and ignore ASCII
  // case, deleting keys that merely resemble the prefix.
  auto st = db_->Prepare("DELETE FROM kv WHERE substr(CAST(key AS BLOB), 1, ?1) = CAST(?2 AS BLOB)");
  if (!st.ok()) return Wrapf(st.error(), "kv delete prefix {}", Quote(prefix));
  // The size is in bytes, which matches substr on a BLOB. For prefix "a_1" the first three bytes
  // are compared, so "a_12" goes and "ab1" stays. An empty prefix matches every non-empty key.
  st->Bind(1, static_cast<int64_t>(prefix.size())).Bind(2, prefix);
  if (auto rs = st->Run(); !rs.ok()) return Wrapf(rs.error(), "kv delete prefix {}", Quote(prefix));
  return Status::Ok();
}

Status Store::SetKV(const std::string& key, const Json& value) {
  CountWrite counted{writes_};
  // Serialized before the lock is taken, so a large value does not hold up other users of the
  // store. It goes to the same table that Set writes.
  std::string text = WriteJson(value);
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES (?, ?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, key).Bind(2, text).Bind(3, UnixNow());
  return st->Run();
}

// No value means the key has no row; a stored empty string comes back as a value.
Result<std::optional<std::string>> Store::GetKV(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("SELECT value FROM kv WHERE key = ?");
  if (!st.ok()) return st.error();
  st->Bind(1, key);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

Result<std::optional<double>> Store::GetKVUpdatedAt(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("SELECT updated_at FROM kv WHERE key = ?");
  if (!st.ok()) return st.error();
  st->Bind(1, key);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<double>();
  return std::optional<double>(st->Real(0));
}

// Keeps three outcomes apart: an error when the read fails or the text is not JSON, no value when
// the key is missing, and a JSON null when that is what was stored. Parsing happens after GetKV
// has released the lock.
Result<std::optional<Json>> Store::GetKVJson(const std::string& key) {
  auto raw = GetKV(key);
  if (!raw.ok()) return raw.error();
  if (!*raw) return std::optional<Json>();
  auto parsed = ParseJson(**raw);
  if (!parsed.ok()) return parsed.error();
  return std::optional<Json>(std::move(*parsed));
}

Status Store::LogToolCall(const std::string& tool_name, const Json* args, const Json* result,
                          const std::optional<std::string>& lesson_id, const std::optional<int64_t>& step_number,
                          const std::string& execution_mode, double duration_ms) {
  return LogToolCallWithSession(tool_name, args, result, lesson_id, step_number, execution_mode, duration_ms, "");
}

// Copies the call into a queue row and returns. Ok means accepted, not stored: an insert that
// fails later shows up only as a warning from WriteBatch. `args` and `result` are read before the
// return and not kept.
Status Store::LogToolCallWithSession(const std::string& tool_name, const Json* args, const Json* result,
                                     const std::optional<std::string>& lesson_id,
                                     const std::optional<int64_t>& step_number, const std::string& execution_mode,
                                     double duration_ms, const std::string& session_id) {
  PendingCall row;
  row.tool_name = tool_name;
  row.args_json = args ? WriteJson(*args) : "null";
  row.status = "unknown";
  // A result that is missing, or whose "status" is absent or not a string, stays "unknown".
  // GetStepToolStats counts only "error" as a failure.
  if (result) {
    if (const Json* s = Find(*result, "status"); s && s->is_string()) row.status = s->get<std::string>();
  }
  row.duration_ms = duration_ms;
  row.lesson_id = lesson_id;
  row.step_number = step_number;
  row.execution_mode = execution_mode.empty() ? std::string("ai") : execution_mode;
  row.session_id = session_id;

  std::unique_lock lock(queue_mu_);
  // Holds the caller back while the queue is full, so a slow disk cannot let it grow without
  // limit.
  progress_cv_.wait(lock, [&] { return queue_.size() < kToolCallQueueRows || closing_; });
  if (closing_) return Error("tool-call log is closed");
  // Stamped under the queue's lock, so call order, row order and time order agree.
  row.timestamp = UnixNow();
  // The writer waits for a first row, then gathers: only the first row, or a queue half
  // full, wakes it. Calls in between cost no wake-up and share its transaction.
  bool wake = queue_.empty() || queue_.size() + 1 == kToolCallQueueRows / 2;
  queue_.push_back(std::move(row));
  // queued_ counts rows accepted and written_ counts rows the writer has dealt with;
  // FlushToolCalls compares the two.
  ++queued_;
  // The writer starts with the first call, so a store that logs nothing has no extra thread.
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriteToolCalls(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): this call writes its row itself, as
      // the queue holds nothing else while there is no writer; the next call tries again.
      std::vector<PendingCall> batch;
      batch.swap(queue_);
      // Released for the disk write, as WriteBatch takes mu_ and other callers should still be
      // able to queue.
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      written_ += batch.size();
      lock.unlock();
      progress_cv_.notify_all();
      return Status::Ok();
    }
  }
  lock.unlock();
  // Notified after the unlock, so the writer does not wake only to wait for the lock.
  if (wake) queued_cv_.notify_one();
  return Status::Ok();
}

// Waits until the rows queued so far have been dealt with. With queued_ at 12 and written_ at 9 it
// waits for 12, and calls logged meanwhile do not extend the wait. Never call it with mu_ held:
// the writer needs mu_ to make progress, and both would wait forever.
void Store::FlushToolCalls() {
  std::unique_lock lock(queue_mu_);
  uint64_t target = queued_;
  if (written_ >= target) return;
  ++flush_waiters_;  // ends the writer's gathering at once
  queued_cv_.notify_one();
  // Needs no test of closing_, because a closing writer still empties the queue and rows that fail
  // are counted as well.
  progress_cv_.wait(lock, [&] { return written_ >= target; });
  --flush_waiters_;
}

// The writer thread's loop: wait for a row, gather more for a moment, take the whole queue, write
// it unlocked, then count it. When closing, it goes round until the queue is empty.
void Store::WriteToolCalls() {
  std::vector<PendingCall> batch;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing, and everything is written
    // A moment's gathering turns a run of calls into one commit instead of one each; a
    // reader, the stop or a filling queue ends it early.
    queued_cv_.wait_for(lock, kToolCallGather,
                        [&] { return closing_ || flush_waiters_ > 0 || queue_.size() >= kToolCallQueueRows / 2; });
    // Swapping leaves the queue with the emptied batch vector, so the two buffers are reused in
    // turn.
    batch.swap(queue_);
    lock.unlock();
    progress_cv_.notify_all();  // room for callers waiting on a full queue
    WriteBatch(batch);
    size_t done = batch.size();
    batch.clear();
    lock.lock();
    // Raised only after the write, so a flush that returns means the rows have reached the
    // database or been reported as failed.
    written_ += done;
    progress_cv_.notify_all();
  }
}

// The caller holds mu_. The statement is prepared on first use and kept for later rows; if
// preparing fails, nothing is kept and the next row tries again.
Status Store::InsertToolCall(const PendingCall& row) {
  if (!log_call_) {
    auto prepared = db_->Prepare(
        "INSERT INTO tool_calls (tool_name, args_json, result_status, duration_ms, timestamp, lesson_id, step_number, "
        "execution_mode, session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!prepared.ok()) return prepared.error();
    log_call_ = std::move(*prepared);
  }
  Statement* st = &*log_call_;
  st->Bind(1, row.tool_name)
      .Bind(2, row.args_json)
      .Bind(3, row.status)
      .Bind(4, row.duration_ms)
      .Bind(5, row.timestamp)
      .Bind(6, row.lesson_id)
      .Bind(7, row.step_number)
      .Bind(8, row.execution_mode)
      .Bind(9, row.session_id);
  auto ran = st->Run();
  st->Reset();  // ready for the next row, holding none of this one's values
  return ran;
}

// One transaction for everything queued: a commit per row would cost the disk per call
// again. A row whose insert fails is reported and skipped; the others stay in. The warnings
// are logged after the store's lock is released, so a slow log never holds up the store.
void Store::WriteBatch(const std::vector<PendingCall>& batch) {
  // Points into `batch`, which the caller keeps unchanged until this returns.
  std::vector<std::pair<const PendingCall*, Error>> failed;
  {
    std::lock_guard lock(mu_);
    // Declared after the lock, so a rollback from its destructor still runs under mu_.
    auto tx = Transaction::Begin(*db_);
    // Remembered because a failed commit undoes these rows too, and each is then reported with the
    // commit's error.
    std::vector<const PendingCall*> inserted;
    inserted.reserve(batch.size());
    for (const PendingCall& row : batch) {
      if (auto st = InsertToolCall(row); !st.ok()) {
        failed.emplace_back(&row, st.error());
      } else {
        inserted.push_back(&row);
      }
    }
    // Without a transaction each row was committed on its own.
    if (tx.ok()) {
      if (auto st = (*tx)->Commit(); !st.ok()) {
        for (const PendingCall* row : inserted) failed.emplace_back(row, st.error());
      }
    }
  }
  for (const auto& [row, error] : failed) {
    log::Warn("Failed to log tool call", {{"tool", row->tool_name}, {"error", error}});
  }
}

Status Store::GetToolCalls(int64_t limit, const std::optional<std::string>& lesson_id, std::vector<ToolCall>& rows) {
  rows.clear();
  // Comes before the lock, since the writer needs mu_ to finish the rows being waited for.
  FlushToolCalls();  // a caller sees its own calls
  std::lock_guard lock(mu_);
  std::string sql =
      "SELECT id, tool_name, args_json, result_status, duration_ms, timestamp, lesson_id, step_number, "
      "COALESCE(execution_mode, 'ai') FROM tool_calls";
  // Numbered parameters keep the limit at ?1 whether or not the lesson filter is there. SQLite
  // reads a negative limit as no limit.
  if (lesson_id) sql += " WHERE lesson_id = ?2";
  sql += " ORDER BY timestamp DESC, id DESC LIMIT ?1";  // calls in the same instant: the later first
  auto st = db_->Prepare(sql);
  if (!st.ok()) return st.error();
  st->Bind(1, limit);
  if (lesson_id) st->Bind(2, *lesson_id);
  for (;;) {
    auto row = st->Step();
    // On an error here `rows` keeps what was read so far, so callers should check the status
    // first.
    if (!row.ok()) return row.error();
    if (!*row) break;
    ToolCall c;
    c.id = st->Int(0);
    c.tool_name = st->Text(1);
    c.args_json = st->IsNull(2) ? "" : st->Text(2);
    c.result = st->IsNull(3) ? "" : st->Text(3);
    c.duration_ms = st->IsNull(4) ? 0 : st->Real(4);
    c.timestamp = st->Real(5);
    // NULL leaves the optional unset, while the NULL texts and duration above become "" and 0.
    if (!st->IsNull(6)) c.lesson_id = st->Text(6);
    if (!st->IsNull(7)) c.step_number = st->Int(7);
    c.execution_mode = st->Text(8);
    rows.push_back(std::move(c));
  }
  return Status::Ok();
}

Status Store::SaveStepRecap(const std::string& lesson_id, int64_t step_number, const std::string& recap,
                            const std::optional<std::vector<std::string>>& tools_used,
                            const std::optional<std::vector<std::string>>& tools_failed,
                            const std::optional<double>& duration_seconds) {
  // An absent list is stored as NULL and an empty one as "[]", so "not recorded" and "none" stay
  // distinct.
  std::optional<std::string> used, failed;
  if (tools_used) used = WriteJson(StringList(*tools_used));
  if (tools_failed) failed = WriteJson(StringList(*tools_failed));
  std::lock_guard lock(mu_);
  auto st = db_->Prepare(
      "INSERT OR REPLACE INTO step_recaps (lesson_id, step_number, recap, tools_used, tools_failed, duration_seconds, "
      "completed_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, lesson_id).Bind(2, step_number).Bind(3, recap).Bind(4, used).Bind(5, failed).Bind(6, duration_seconds);
  st->Bind(7, UnixNow());
  return st->Run();
}

Result<Json> Store::GetStepToolStats(const std::string& lesson_id, int64_t step_number) {
  FlushToolCalls();
  std::lock_guard lock(mu_);
  auto st = db_->Prepare(
      "SELECT tool_name, result_status, timestamp FROM tool_calls WHERE lesson_id = ? AND step_number = ? "
      "ORDER BY timestamp ASC");
  if (!st.ok()) return st.error().Wrap("get step tool stats");
  st->Bind(1, lesson_id).Bind(2, step_number);
  std::vector<std::string> used, failed;
  // The sets only test for repeats; the vectors keep the order of first use.
  std::set<std::string> seen_used, seen_failed;
  double first = 0, last = 0;
  int64_t count = 0;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    std::string name = st->Text(0);
    std::string status = st->IsNull(1) ? "" : st->Text(1);
    double ts = st->Real(2);
    // Rows come in time order, so the first and last ones read bound the span.
    if (count == 0) first = ts;
    last = ts;
    ++count;
    if (seen_used.insert(name).second) used.push_back(name);
    if (status == "error" && seen_failed.insert(name).second) failed.push_back(name);
  }
  Json stats = {{"tools_used", StringList(used)}, {"tools_failed", StringList(failed)}, {"call_count", count}};
  // Null means no calls. A single call gives 0, as the span runs between log times and leaves out
  // each call's own duration_ms.
  stats["duration_seconds"] = count == 0 ? Json(nullptr) : Json(last - first);
  return stats;
}

// Takes the session by reference because a conversation over the limit comes back trimmed and
// renumbered, and the caller's seq numbers must match the stored ones.
Status Store::SaveSession(SavedSession& session) {
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  return SaveSessionLocked(session);
}

// Replaces the session row and all its messages in one transaction; the caller holds mu_. Any
// early return rolls back, so the stored session stays as it was.
Status Store::SaveSessionLocked(SavedSession& session) {
  auto tx = Transaction::Begin(*db_);
  if (!tx.ok()) return tx.error().Wrap("begin tx");

  auto& messages = session.messages;
  if (messages.size() > kMaxSessionMessages) {
    // Drops the oldest messages and renumbers from 1: three over the limit, the first three go and
    // the fourth gets seq 1.
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kMaxSessionMessages));
    for (size_t i = 0; i < messages.size(); ++i) messages[i].seq = static_cast<int64_t>(i + 1);
  }
  std::string preview = session.preview.empty() ? PreviewOf(messages) : session.preview;
  std::string now = Rfc3339Now();

  // REPLACE removes the old row, so created_at survives only if the caller passes it in; an empty
  // one becomes the current time.
  auto up = db_->Prepare(std::string("INSERT OR REPLACE INTO sessions (") + kSessionColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!up.ok()) return up.error().Wrap("upsert session");
  up->Bind(1, session.id)
      .Bind(2, session.name)
      .Bind(3, session.daw_name)
      .Bind(4, session.daw_version)
      .Bind(5, session.track_count)
      .Bind(6, static_cast<int64_t>(messages.size()))
      .Bind(7, preview)
      .Bind(8, session.daw_snapshot)
      .Bind(9, session.created_at.empty() ? now : session.created_at)
      .Bind(10, now);
  if (auto rs = up->Run(); !rs.ok()) return rs.error().Wrap("upsert session");

  // No foreign key ties messages to their session, so they are deleted by hand, and before the
  // insert, which would otherwise collide on (session_id, seq).
  auto del = db_->Prepare("DELETE FROM session_messages WHERE session_id = ?");
  if (!del.ok()) return del.error().Wrap("delete old messages");
  del->Bind(1, session.id);
  if (auto rs = del->Run(); !rs.ok()) return rs.error().Wrap("delete old messages");

  std::vector<const SessionMessage*> all;
  all.reserve(messages.size());
  for (const auto& m : messages) all.push_back(&m);
  if (auto st = InsertMessages(*db_, session.id, all, false); !st.ok()) return st;
  return (*tx)->Commit();
}

// Adds only the messages with a seq above `last`, the highest one already stored. The session row
// must exist, since the UPDATE below creates none. The new count assumes rows 1 to `last` are
// stored: with `last` 4 and messages 1 to 6, rows 5 and 6 are added and message_count is 6.
Status Store::SaveSessionIncremental(int64_t last, SavedSession& session) {
  CountWrite counted{writes_};
  std::vector<const SessionMessage*> fresh;
  for (const auto& m : session.messages) {
    if (m.seq > last) fresh.push_back(&m);
  }
  // Going over the limit means trimming and renumbering, which touches all rows, so it becomes a
  // full save. SaveSession takes mu_ itself, so this comes before the lock below.
  if (last + static_cast<int64_t>(fresh.size()) > static_cast<int64_t>(kMaxSessionMessages)) {
    SavedSession copy = session;
    Status st = SaveSession(copy);
    // The full save trims and renumbers; hand those numbers back as a full save would.
    session.messages = std::move(copy.messages);
    return st;
  }

  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(*db_);
  if (!tx.ok()) return tx.error().Wrap("begin tx");
  // Looks at the whole conversation and not just the new rows, which may hold no reply yet.
  std::string preview = session.preview.empty() ? PreviewOf(session.messages) : session.preview;
  auto up = db_->Prepare(
      "UPDATE sessions SET name = ?, daw_name = ?, daw_version = ?, track_count = ?, message_count = ?, preview = ?, "
      "daw_snapshot = ?, updated_at = ? WHERE id = ?");
  if (!up.ok()) return up.error().Wrap("update session metadata");
  up->Bind(1, session.name)
      .Bind(2, session.daw_name)
      .Bind(3, session.daw_version)
      .Bind(4, session.track_count)
      .Bind(5, last + static_cast<int64_t>(fresh.size()))
      .Bind(6, preview)
      .Bind(7, session.daw_snapshot)
      .Bind(8, Rfc3339Now())
      .Bind(9, session.id);
  if (auto rs = up->Run(); !rs.ok()) return rs.error().Wrap("update session metadata");
  // Nothing new to insert, but the changed name, snapshot or preview is still kept.
  if (fresh.empty()) return (*tx)->Commit();
  if (auto st = InsertMessages(*db_, session.id, fresh, true); !st.ok()) return st;
  return (*tx)->Commit();
}

// An unknown id gives no value rather than an error. The session and its messages are read under
// one lock, so no save through this store can fall between them.
Result<std::optional<SavedSession>> Store::LoadSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_->Prepare(std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE id = ?");
  if (!st.ok()) return st.error().Wrap("load session");
  st->Bind(1, id);
  auto row = st->Step();
  if (!row.ok()) return row.error().Wrap("load session");
  if (!*row) return std::optional<SavedSession>();
  SavedSession session = ScanSession(*st);

  auto ms = db_->Prepare(
      "SELECT seq, role, content, timestamp, model, intent, tool_name, tool_status, tool_use_id FROM session_messages "
      "WHERE session_id = ? ORDER BY seq ASC");
  if (!ms.ok()) return ms.error().Wrap("load messages");
  ms->Bind(1, id);
  for (;;) {
    auto mrow = ms->Step();
    if (!mrow.ok()) return mrow.error();
    if (!*mrow) break;
    SessionMessage m;
    m.seq = ms->Int(0);
    m.role = ms->Text(1);
    m.content = ms->Text(2);
    m.timestamp = ms->Text(3);
    m.model = ms->Text(4);
    m.intent = ms->Text(5);
    m.tool_name = ms->Text(6);
    m.tool_status = ms->Text(7);
    m.tool_use_id = ms->Text(8);
    session.messages.push_back(std::move(m));
  }
  return std::optional<SavedSession>(std::move(session));
}

// Returns sessions without their messages, newest first. For example, 10:00:00+02:00 is 08:00 UTC
// and so older than 09:00:00Z on the same day, although its text sorts later.
Result<std::vector<SavedSession>> Store::ListSessions() {
  std::lock_guard lock(mu_);
  // Ordered by the instant, not the text: offsets differ across a zone change.
  auto st = db_->Prepare(std::string("SELECT ") + kSessionColumns +
                         " FROM sessions ORDER BY julianday(updated_at) DESC, updated_at DESC, id ASC");
  if (!st.ok()) return st.error().Wrap("list sessions");
  std::vector<SavedSession> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error().Wrap("scan session");
    if (!*row) break;
    out.push_back(ScanSession(*st));
  }
  return out;
}

// Removes the messages and the session together or not at all. An id that does not exist succeeds.
Status Store::DeleteSession(const std::string& id) {
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(*db_);
  if (!tx.ok()) return tx.error();
  auto dm = db_->Prepare("DELETE FROM session_messages WHERE session_id = ?");
  if (!dm.ok()) return dm.error().Wrap("delete messages");
  dm->Bind(1, id);
  if (auto rs = dm->Run(); !rs.ok()) return rs.error().Wrap("delete messages");
  auto ds = db_->Prepare("DELETE FROM sessions WHERE id = ?");
  if (!ds.ok()) return ds.error().Wrap("delete session");
  ds->Bind(1, id);
  if (auto rs = ds->Run(); !rs.ok()) return rs.error().Wrap("delete session");
  return (*tx)->Commit();
}

Status Store::RenameSession(const std::string& id, const std::string& name) {
  CountWrite counted{writes_};
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("UPDATE sessions SET name = ?, updated_at = ? WHERE id = ?");
  if (!st.ok()) return st.error().Wrap("rename session");
  st->Bind(1, name).Bind(2, Rfc3339Now()).Bind(3, id);
  if (auto rs = st->Run(); !rs.ok()) return rs.error().Wrap("rename session");
  // Read under the same lock as the UPDATE, so the count is this statement's. SQLite counts
  // matched rows, so renaming to the same name is not mistaken for a missing session. The new
  // updated_at also moves the session up in ListSessions.
  if (db_->Changes() == 0) return Errorf("session not found: {}", id);
  return Status::Ok();
}

Status EducationStore::Delete(const std::string& key) { return s_->Delete(key); }

Status EducationStore::DeletePrefix(const std::string& prefix) { return s_->DeletePrefix(prefix); }

// Turns a missing key into a kNotFound error, so callers can tell it from a failed read or bad
// JSON. The keys live in the same table as the store's own.
Result<Json> EducationStore::Get(const std::string& key) {
  auto v = s_->GetKVJson(key);
  if (!v.ok()) return v.error();
  if (!*v) return Error("key not found: " + key, Error::Kind::kNotFound);
  return std::move(**v);
}

Status EducationStore::Set(const std::string& key, const Json& value) { return s_->SetKV(key, value); }

Result<std::optional<double>> EducationStore::UpdatedAt(const std::string& key) { return s_->GetKVUpdatedAt(key); }

}  // namespace velarion::state
