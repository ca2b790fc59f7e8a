/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects that return
 * failures as error values. A Database prepares Statements; a Statement collects bindings, is
 * stepped row by row and finalizes its handle when destroyed. Bind calls chain because a failed
 * one is only remembered, and Step reports it before anything runs. A Transaction opens with BEGIN
 * and rolls back in its destructor unless Commit was called.
 */
#include "state/sqlite.h"

namespace velarion::state {

// The source is left with null handles, so its destructor does not finalize the statement a second
// time.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    bind_rc_ = other.bind_rc_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Reads the connection's most recent message, so call it before anything else uses the connection.
Error Statement::LastError() const { return Error(db_ ? sqlite3_errmsg(db_) : "statement not prepared"); }

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before Step.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<std::string>& text) {
  return text ? Bind(index, std::string_view(*text)) : BindNull(index);
}

Statement& Statement::Bind(int index, const std::optional<int64_t>& value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::Bind(int index, const std::optional<double>& value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Result<bool> Statement::Step() {
  if (!stmt_) return Error("statement not prepared");
  if (bind_rc_ != SQLITE_OK) return Error(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return LastError();
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return Status::Ok();
  }
}

// sqlite3_reset keeps the bound values, so they are cleared separately, and an old binding failure
// must not fail the next run.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::Text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. NULL reads as an empty string; IsNull tells them apart.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Real(int column) const { return sqlite3_column_double(stmt_, column); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even on failure; its message is copied before the handle is
  // closed.
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error(text);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Status Database::Exec(std::string_view sql) {
  if (!db_) return Error("sql: database is closed");
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string err = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error(err);
  }
  return Status::Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return Error("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled. Empty SQL gives a null handle without an error,
  // which Step then reports.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Error(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

int64_t Database::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

Status Database::Close() {
  if (!db_) return Status::Ok();
  // With statements still open, sqlite3_close_v2 puts off the real close until the last is
  // finalized.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  return Status::Ok();
}

Result<std::unique_ptr<Transaction>> Transaction::Begin(Database& db) {
  if (auto st = db.Exec("BEGIN"); !st.ok()) return st.error();
  return std::unique_ptr<Transaction>(new Transaction(db));
}

Transaction::~Transaction() {
  if (!done_) (void)db_.Exec("ROLLBACK");
}

Status Transaction::Commit() {
  // Set first so the destructor does not roll back again; a failed COMMIT can leave the
  // transaction open, hence the ROLLBACK here.
  done_ = true;
  Status st = db_.Exec("COMMIT");
  if (!st.ok()) (void)db_.Exec("ROLLBACK");
  return st;
}

}  // namespace velarion::state
