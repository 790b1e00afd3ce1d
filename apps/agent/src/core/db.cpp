#include "core/db.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/db_owner.hpp"
#include "core/schema.hpp"

namespace db {
namespace {

// Import paths once stored user.* entries as system rows; those belong to the user.
constexpr std::string_view kClaimUserRows =
    "UPDATE filament_catalog SET source = 'user'\n"
    "         WHERE source = 'system' AND substr(key, 1, length(?1)) = ?1";

void seed_spools(Connection& conn, const Seeders& seeders) {
  if (!seeders.seed_spools) return;
  try {
    const auto seeded = seeders.seed_spools(conn);
    if (seeded > 0) {
      base::log::info("active_set: катушки заведены по слотам", {{"seeded", seeded}});
    }
  } catch (const std::exception& e) {
    const auto error = base::chain_text(e);
    base::log::warn("active_set: посев катушек не удался", {{"error", error}});
  }
}

void seed_catalog(Connection& conn, const Seeders& seeders) {
  if (!seeders.seed_catalog) return;
  try {
    const auto seeded = seeders.seed_catalog(conn);
    base::log::info("filament catalog: bundled seed applied", {{"seeded", seeded}});
  } catch (const std::exception& e) {
    const auto error = base::chain_text(e);
    base::log::warn("filament catalog: bundled seed failed (continuing)", {{"error", error}});
  }
}

void claim_user_rows(Connection& conn) {
  try {
    const auto claimed = conn.execute(kClaimUserRows, "user.");
    if (claimed > 0) {
      base::log::info(
          "filament catalog: user.* rows an import stored as system now belong to the user",
          {{"claimed", claimed}});
    }
  } catch (const std::exception& e) {
    const auto error = base::chain_text(e);
    base::log::warn("filament catalog: claiming user.* rows failed (continuing)",
                    {{"error", error}});
  }
}

}  // namespace

void add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  const auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
  try {
    conn.prepare(sql).execute();
  } catch (const SqliteError& e) {
    if (std::string_view(e.what()).find("duplicate column") != std::string_view::npos) return;
    throw;
  }
}

void init_schema(Connection& conn, const Seeders& seeders) {
  // The time-out first: switching a new file to WAL takes the lock another agent starting on the
  // same folder may hold, and without a time-out that wait fails at once ("database is locked").
  conn.execute_batch(
      fmt::format("PRAGMA busy_timeout = {}; PRAGMA journal_mode = WAL;", kBusyTimeoutMs));
  // A checkpoint leaves the write-ahead log at its largest size (some 4 MB) unless it is told to
  // give the rest back: on a small volume filled to the brim that is the space the next start
  // needs.
  // The log is written into the main file every few hundred KiB, not at SQLite's 4 MB: until then
  // it holds space the main file has not got, all of a small volume's on a first start.
  conn.execute_batch(fmt::format("PRAGMA journal_size_limit = {}; PRAGMA wal_autocheckpoint = {};",
                                 kJournalSizeLimit, kWalAutocheckpointPages));
  conn.execute_batch(schema::kCoreTables);
  conn.execute_batch(schema::kPrintExperience);
  conn.execute_batch(schema::kProfileTables);
  for (const auto& c : schema::kAddedColumns) {
    add_column_if_missing(conn, c.table, c.column, c.declaration);
  }
  seed_spools(conn, seeders);
  seed_catalog(conn, seeders);
  claim_user_rows(conn);
}

Db open(const std::filesystem::path& path, const Seeders& seeders) {
  Db conn;
  try {
    conn = Connection::open(path, Connection::kDefaultFlags, Connection::kDefaultCacheCapacity);
    // The owner check reads a file another agent starting beside this one may hold locked.
    conn.execute_batch(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs));
    check_owner(conn);
    init_schema(conn, seeders);
  } catch (const SqliteError& e) {
    conn.close();
    // SQLite says "disk I/O error" where a volume is full; the log names what the system said.
    if (const auto cause = e.system_cause(); !cause.empty()) {
      base::log::error("database: opening failed",
                       {{"path", path.string()}, {"error", e.what()}, {"cause", cause}});
    }
    throw base::Error("opening the database " + path.string(), std::current_exception());
  } catch (...) {
    conn.close();
    // SQLite's own texts ("file is not a database") do not say which file.
    throw base::Error("opening the database " + path.string(), std::current_exception());
  }
  return conn;
}

}  // namespace db
