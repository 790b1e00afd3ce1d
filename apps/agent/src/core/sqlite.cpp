#include "core/sqlite.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sqlite3.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace db {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The errno under a failure of a file operation; SQLite keeps the last one of any call, so it is
// read only for the codes of a file operation.
int system_errno_of(sqlite3* db, int code) {
  if (db == nullptr) return 0;
  switch (code & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN: return sqlite3_system_errno(db);
    default: return 0;
  }
}

[[noreturn]] void throw_for(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(SqliteError::Kind::Sqlite, rc & 0xFF, ext, msg ? msg : sqlite3_errstr(rc),
                    system_errno_of(db, ext));
}

}  // namespace

SqliteError::SqliteError(Kind kind, int code, int extended_code, std::string message,
                         int system_errno)
    : base::Error(std::move(message)),
      kind_(kind),
      code_(code),
      extended_code_(extended_code),
      system_errno_(system_errno) {}

std::string SqliteError::system_cause() const {
  return system_errno_ == 0 ? std::string() : std::string(std::strerror(system_errno_));
}

bool SqliteError::disk_full() const noexcept {
  return kind_ == Kind::Sqlite && (code_ == SQLITE_FULL || system_errno_ == ENOSPC);
}

SqliteError SqliteError::no_rows() {
  return SqliteError(Kind::NoRows, SQLITE_DONE, SQLITE_DONE, "Query returned no rows");
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

int Row::checked_type(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    throw SqliteError(SqliteError::Kind::ColumnIndex, SQLITE_RANGE, SQLITE_RANGE,
                      fmt::format("Invalid column index: {}", col));
  }
  return sqlite3_column_type(stmt_, col);
}

void Row::type_error(int col, int type) const {
  const char* name = sqlite3_column_name(stmt_, col);
  throw SqliteError(SqliteError::Kind::Column, SQLITE_MISMATCH, SQLITE_MISMATCH,
                    fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                col, name ? name : ""));
}

bool Row::is_null(int col) const { return checked_type(col) == SQLITE_NULL; }

std::optional<std::string> Row::opt_text(int col) const {
  const int type = checked_type(col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) type_error(col, type);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int len = sqlite3_column_bytes(stmt_, col);
  std::string out(p ? p : "", static_cast<std::size_t>(len));
  if (!base::is_valid_utf8(out)) {
    throw SqliteError(
        SqliteError::Kind::Column, SQLITE_MISMATCH, SQLITE_MISMATCH,
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8", col));
  }
  return out;
}

std::string Row::text(int col) const {
  const int type = checked_type(col);
  if (type != SQLITE_TEXT) type_error(col, type);
  return *opt_text(col);
}

std::optional<std::int64_t> Row::opt_i64(int col) const {
  const int type = checked_type(col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) type_error(col, type);
  return sqlite3_column_int64(stmt_, col);
}

std::int64_t Row::i64(int col) const {
  const int type = checked_type(col);
  if (type != SQLITE_INTEGER) type_error(col, type);
  return sqlite3_column_int64(stmt_, col);
}

std::int32_t Row::i32(int col) const {
  const auto v = i64(col);
  if (v < INT32_MIN || v > INT32_MAX) {
    throw SqliteError(SqliteError::Kind::Column, SQLITE_RANGE, SQLITE_RANGE,
                      fmt::format("Integer {} out of range at index {}", v, col));
  }
  return static_cast<std::int32_t>(v);
}

std::optional<double> Row::opt_f64(int col) const {
  const int type = checked_type(col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) type_error(col, type);
  return sqlite3_column_double(stmt_, col);
}

double Row::f64(int col) const {
  const int type = checked_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) type_error(col, type);
  return sqlite3_column_double(stmt_, col);
}

std::vector<std::uint8_t> Row::blob(int col) const {
  const int type = checked_type(col);
  if (type != SQLITE_BLOB) type_error(col, type);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int len = sqlite3_column_bytes(stmt_, col);
  return std::vector<std::uint8_t>(p, p + len);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (cached_ && owner_ && owner_->is_open()) {
    owner_->return_to_cache(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  owner_ = nullptr;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::bind(int idx, Null) {
  if (int rc = sqlite3_bind_null(stmt_, idx); rc != SQLITE_OK)
    throw_for(sqlite3_db_handle(stmt_), rc);
}

void Statement::bind(int idx, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, idx, v); rc != SQLITE_OK) {
    throw_for(sqlite3_db_handle(stmt_), rc);
  }
}

void Statement::bind(int idx, double v) {
  if (int rc = sqlite3_bind_double(stmt_, idx, v); rc != SQLITE_OK) {
    throw_for(sqlite3_db_handle(stmt_), rc);
  }
}

void Statement::bind(int idx, std::string_view v) {
  if (int rc = sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK) {
    throw_for(sqlite3_db_handle(stmt_), rc);
  }
}

void Statement::bind(int idx, std::span<const std::uint8_t> v) {
  if (int rc = sqlite3_bind_blob64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    throw_for(sqlite3_db_handle(stmt_), rc);
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Capture the message before reset, which may overwrite it.
  const std::string msg = sqlite3_errmsg(db);
  const int ext = sqlite3_extended_errcode(db);
  SqliteError error(SqliteError::Kind::Sqlite, ext & 0xFF, ext, msg, system_errno_of(db, ext));
  sqlite3_reset(stmt_);
  if (owner_ != nullptr) owner_->note_failure(error);
  throw SqliteError(std::move(error));
}

std::int64_t Statement::run_to_end() {
  while (step()) {
  }
  const auto n = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return n;
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_capacity_(other.cache_capacity_),
      full_(std::exchange(other.full_, false)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_capacity_ = other.cache_capacity_;
    full_ = std::exchange(other.full_, false);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

Connection Connection::open(const std::filesystem::path& path, int flags,
                            std::size_t cache_capacity) {
  const std::string text = path.string();
  if (text.find('\0') != std::string::npos) {
    throw SqliteError(SqliteError::Kind::Other, SQLITE_MISUSE, SQLITE_MISUSE,
                      "path contains a NUL character: cannot be passed to SQLite");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int ext = raw ? sqlite3_extended_errcode(raw) : rc;
    const int os_error = system_errno_of(raw, ext);
    sqlite3_close_v2(raw);
    throw SqliteError(SqliteError::Kind::Sqlite, rc & 0xFF, ext, std::move(msg), os_error);
  }
  sqlite3_extended_result_codes(raw, 1);
  Connection conn;
  conn.db_ = raw;
  conn.cache_capacity_ = cache_capacity;
  conn.execute_batch("PRAGMA foreign_keys = ON;");
  return conn;
}

Connection Connection::open_in_memory() { return open(":memory:"); }

void Connection::clear_cache() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

void Connection::close() noexcept {
  if (!db_) return;
  clear_cache();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::throw_last_error() const { throw_for(db_, sqlite3_errcode(db_)); }

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated text.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    const int ext = sqlite3_extended_errcode(db_);
    SqliteError error(SqliteError::Kind::Sqlite, rc & 0xFF, ext, std::move(msg),
                      system_errno_of(db_, ext));
    note_failure(error);
    throw SqliteError(std::move(error));
  }
}

bool Connection::truncate_log() noexcept {
  if (db_ == nullptr) return false;
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

void Connection::note_failure(const SqliteError& e) noexcept {
  if (!e.disk_full()) return;
  full_ = true;
  settle_after_full();
}

void Connection::settle_after_full() noexcept {
  // Inside a transaction the checkpoint cannot run; the transaction's end calls again.
  if (!full_ || db_ == nullptr || in_transaction()) return;
  // A volume still full fails the checkpoint too: it is tried again after the next failure.
  if (truncate_log()) {
    full_ = false;
    base::log::info("database: write-ahead log given back after a full volume");
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_for(db_, rc);
  return Statement(this, stmt, std::string(sql), false);
}

Statement Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string key = std::move(it->first);
      cache_.erase(it);
      return Statement(this, stmt, std::move(key), true);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_for(db_, rc);
  return Statement(this, stmt, std::string(sql), true);
}

void Connection::return_to_cache(std::string sql, sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (cache_capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  // A statement taken twice at once (nested use) comes back twice: keep one.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_finalize(it->second);
      cache_.erase(it);
      break;
    }
  }
  cache_.emplace_front(std::move(sql), stmt);
  while (cache_.size() > cache_capacity_) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& conn, Mode mode) : conn_(&conn) {
  conn.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
      // A failed rollback leaves SQLite to roll back when the connection closes.
    }
  }
}

void Transaction::commit() {
  conn_->execute_batch("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  open_ = false;
  if (conn_->in_transaction()) conn_->execute_batch("ROLLBACK");
  conn_->settle_after_full();
}

// ---- Savepoint ----

Savepoint::Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {
  if (!conn.in_transaction()) {
    conn.execute_batch("BEGIN IMMEDIATE");
    outermost_ = true;
    return;
  }
  conn.execute_batch("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (!open_) return;
  try {
    if (outermost_) {
      if (conn_->in_transaction()) conn_->execute_batch("ROLLBACK");
      conn_->settle_after_full();
      return;
    }
    conn_->execute_batch("ROLLBACK TO " + name_);
    conn_->execute_batch("RELEASE " + name_);
  } catch (...) {
  }
}

void Savepoint::release() {
  conn_->execute_batch(outermost_ ? std::string("COMMIT") : "RELEASE " + name_);
  open_ = false;
}

}  // namespace db
