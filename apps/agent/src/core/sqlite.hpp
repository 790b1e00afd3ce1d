#pragma once
// Thin RAII layer over the SQLite C API, shared by every store of the agent.
//
// A Connection owns one sqlite3 handle and a small LRU cache of prepared statements. It has no
// lock of its own: whoever shares it across threads wraps it in one (see db::SharedDb). Every
// connection made here enforces foreign keys, since the schema's declared references are part of
// its contract and SQLite leaves enforcement off by default.
//
// Failures are thrown as db::SqliteError, whose what() is SQLite's own message (or, for a column
// read, a message naming the column). Callers that must answer with SQLite's text use what();
// the operating system's error under a failed file operation ("disk I/O error" on a full
// volume) is kept beside it, for the log.
//
// The write-ahead log is given back to the volume (a truncating checkpoint) as soon as no
// transaction is open after a write failed on a full volume: the log must not keep space that
// the main file has not got.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class SqliteError : public base::Error {
 public:
  enum class Kind {
    Sqlite,       // the library reported a failure (code and extended code set)
    NoRows,       // a single-row query found nothing
    Column,       // a typed column read failed (wrong storage class, NULL, range, UTF-8)
    ColumnIndex,  // a column position past the end of the result
    Other,        // misuse caught before reaching SQLite (NUL in a path, placeholder count)
  };
  SqliteError(Kind kind, int code, int extended_code, std::string message, int system_errno = 0);
  static SqliteError no_rows();

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  // The errno of the file operation that failed (0 when none did), and its text ("" for 0).
  int system_errno() const noexcept { return system_errno_; }
  std::string system_cause() const;
  // The volume was full: SQLite's "database or disk is full", or an I/O error over ENOSPC.
  bool disk_full() const noexcept;

 private:
  Kind kind_;
  int code_;
  int extended_code_;
  int system_errno_;
};

// One value to bind. Absent optionals bind as NULL; a present integer binds as INTEGER.
struct Null {};

class Statement;

// A read-only view of the current row of a stepping statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t i64(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::int32_t i32(int col) const;
  double f64(int col) const;
  std::optional<double> opt_f64(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  bool is_null(int col) const;
  int column_count() const;

 private:
  int checked_type(int col) const;
  [[noreturn]] void type_error(int col, int type) const;
  sqlite3_stmt* stmt_;
};

class Connection;

// A prepared statement. Cached statements go back to their connection's cache when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based as in SQL.
  void bind(int idx, Null);
  void bind(int idx, std::nullopt_t) { bind(idx, Null{}); }
  void bind(int idx, std::int64_t v);
  void bind(int idx, int v) { bind(idx, static_cast<std::int64_t>(v)); }
  void bind(int idx, std::uint32_t v) { bind(idx, static_cast<std::int64_t>(v)); }
  void bind(int idx, bool v) { bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind(int idx, double v);
  void bind(int idx, std::string_view v);
  void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
  void bind(int idx, const char* v) { bind(idx, std::string_view(v)); }
  void bind(int idx, std::span<const std::uint8_t> v);
  void bind(int idx, const std::vector<std::uint8_t>& v) {
    bind(idx, std::span<const std::uint8_t>(v));
  }
  template <class T>
  void bind(int idx, const std::optional<T>& v) {
    if (v) {
      bind(idx, *v);
    } else {
      bind(idx, Null{});
    }
  }

  // Resets the statement and binds every argument in order (?1, ?2, ...).
  template <class... A>
  Statement& bind_all(const A&... args) {
    reset();
    int idx = 0;
    (bind(++idx, args), ...);
    return *this;
  }

  int parameter_count() const;

  // Steps once: true when a row is available (read it with row()), false when done.
  bool step();
  Row row() const { return Row(stmt_); }
  void reset();

  // Runs a statement that returns no rows; returns the number of rows changed.
  template <class... A>
  std::int64_t execute(const A&... args) {
    bind_all(args...);
    return run_to_end();
  }

  // Runs the statement and maps every row; the first failing row ends the listing.
  template <class F, class... A>
  auto query_map(F&& map, const A&... args) {
    bind_all(args...);
    using T = decltype(map(std::declval<const Row&>()));
    std::vector<T> out;
    while (step()) out.push_back(map(row()));
    return out;
  }

  // First row mapped, or none when the query has no row.
  template <class F, class... A>
  auto query_optional(F&& map, const A&... args) {
    bind_all(args...);
    using T = decltype(map(std::declval<const Row&>()));
    std::optional<T> out;
    if (step()) out.emplace(map(row()));
    reset();
    return out;
  }

  // First row mapped; no row is SqliteError::no_rows().
  template <class F, class... A>
  auto query_row(F&& map, const A&... args) {
    auto r = query_optional(std::forward<F>(map), args...);
    if (!r) throw SqliteError::no_rows();
    return std::move(*r);
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql, bool cached)
      : owner_(owner), stmt_(stmt), sql_(std::move(sql)), cached_(cached) {}
  std::int64_t run_to_end();
  void release() noexcept;

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool cached_ = false;
};

class Connection {
 public:
  // SQLite open flags: read-write, create, URI names, no per-connection mutex.
  static constexpr int kDefaultFlags = 0x2 | 0x4 | 0x40 | 0x8000;
  static constexpr std::size_t kDefaultCacheCapacity = 16;

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (or creates) the file and switches foreign-key enforcement on. A path holding a NUL
  // character is refused before SQLite sees it.
  static Connection open(const std::filesystem::path& path, int flags = kDefaultFlags,
                         std::size_t cache_capacity = kDefaultCacheCapacity);
  static Connection open_in_memory();

  bool is_open() const { return db_ != nullptr; }
  void close() noexcept;

  // Runs one or more statements separated by semicolons, ignoring any rows.
  void execute_batch(std::string_view sql);

  // One-off statement, not cached.
  Statement prepare(std::string_view sql);
  // Statement through the per-connection cache: prepared once, reused afterwards.
  Statement prepare_cached(std::string_view sql);

  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    return prepare_cached(sql).execute(args...);
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  std::size_t cached_statement_count() const { return cache_.size(); }

  sqlite3* raw() const { return db_; }

  [[noreturn]] void throw_last_error() const;

  // A checkpoint that writes the whole log into the main file and truncates the log to nothing;
  // false when readers or writers of other connections kept it from finishing.
  bool truncate_log() noexcept;
  // Run after a transaction ends: gives the log back when a write failed on a full volume.
  void settle_after_full() noexcept;

 private:
  friend class Statement;
  // Every SQLite failure passes here before it is thrown.
  void note_failure(const SqliteError& e) noexcept;
  void return_to_cache(std::string sql, sqlite3_stmt* stmt) noexcept;
  void clear_cache() noexcept;

  sqlite3* db_ = nullptr;
  std::size_t cache_capacity_ = kDefaultCacheCapacity;
  bool full_ = false;  // a write failed on a full volume; the log is still to be given back
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// A transaction that rolls back unless committed. Deferred takes locks lazily; Immediate takes
// the write lock at once, so a read-then-write sequence cannot be overtaken by another writer.
// Every transaction that writes begins immediate: in WAL mode a deferred one that has read
// cannot wait for another connection's writer, its first write fails at once ("database is
// locked") whatever the busy time-out.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();

 private:
  Connection* conn_;
  bool open_ = true;
};

// A savepoint: nests inside a caller's transaction or, when there is none, is one of its own,
// begun immediate (as a bare SAVEPOINT would begin it deferred).
class Savepoint {
 public:
  Savepoint(Connection& conn, std::string name);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  void release();

 private:
  Connection* conn_;
  std::string name_;
  bool open_ = true;
  bool outermost_ = false;
};

}  // namespace db
