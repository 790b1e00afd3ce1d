#pragma once
// The agent database, agent.db: opening a connection and bringing the file up to date.
//
// db::open opens a connection (WAL checkpointed every 256 KiB, 5 s busy time-out, foreign keys
// on, a 16-entry statement cache) and runs db::init_schema on it. init_schema creates every table
// and index, adds the columns newer versions introduced, and seeds the rows the agent expects (the
// free apply-lock row, the spools of the active set, the built-in filament catalog). Every step is
// safe to run again on an up-to-date file; the start-up runs it once per connection.
//
// The seeds belong to the profile module, which sits above this one; they are passed in as
// Seeders (profile::store::schema_seeders() gives the real ones). A failing seed is logged and the
// start-up goes on; a failing pragma, script or migration fails init_schema with SQLite's error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/sqlite.hpp"

namespace db {

using Db = Connection;

inline constexpr int kBusyTimeoutMs = 5000;
// What the write-ahead log keeps of its size after a checkpoint, in bytes.
inline constexpr int kJournalSizeLimit = 256 * 1024;
// The log's size, in pages (4 KiB each), at which a commit writes it into the main file.
inline constexpr int kWalAutocheckpointPages = 64;

struct Seeders {
  // Each returns the number of rows it wrote, or throws.
  std::function<std::int64_t(Connection&)> seed_spools;
  std::function<std::int64_t(Connection&)> seed_catalog;
};

// Opens agent.db at `path` and applies init_schema. On failure the connection is closed and the
// error thrown; a path with a NUL character fails before any file is touched.
Db open(const std::filesystem::path& path, const Seeders& seeders);

// Brings an open connection's file up to date (see above).
void init_schema(Connection& conn, const Seeders& seeders);

// Adds the column unless the table has it already ("duplicate column" counts as success).
void add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view declaration);

// The shared connection behind its lock. Stores take the lock for a whole call and open any
// transaction themselves; the lock is never held across an await.
class SharedDb {
 public:
  explicit SharedDb(Db conn) : conn_(std::move(conn)) {}

  class Guard {
   public:
    explicit Guard(SharedDb& owner) : lock_(owner.mutex_), conn_(&owner.conn_) {}
    Db& operator*() const { return *conn_; }
    Db* operator->() const { return conn_; }
    Db& get() const { return *conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Db* conn_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  Db conn_;
};

// The start-up's shared handle over the first connection.
inline std::shared_ptr<SharedDb> shared(Db conn) {
  return std::make_shared<SharedDb>(std::move(conn));
}

}  // namespace db
