/*
 * Decides whether a database file may be written by comparing its tables with a reference built
 * from the agent's own schema scripts. An empty file passes at once; otherwise the tables and
 * columns are checked first, and the version stamp is read only when the schema_meta table is
 * present. The reference is computed once per process in an in-memory database.
 */
#include "core/db_owner.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/schema.hpp"

namespace db {
namespace {

// An unescaped underscore in LIKE matches any character, so it is escaped to skip only names that
// really begin with sqlite_.
std::vector<std::string> tables_of(Connection& conn) {
  return conn
      .prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
          "ESCAPE '\\' ORDER BY rowid")
      .query_map([](const Row& r) { return r.text(0); });
}

std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  return conn.prepare("SELECT name FROM pragma_table_info(?1)")
      .query_map([](const Row& r) { return r.text(0); }, table);
}

// Every table of the scripts with the columns a file of the first release already had; taken
// from the scripts themselves, so the two never disagree.
const std::map<std::string, std::vector<std::string>>& agent_tables() {
  static const auto tables = [] {
    auto reference = Connection::open_in_memory();
    reference.execute_batch(schema::kCoreTables);
    reference.execute_batch(schema::kPrintExperience);
    reference.execute_batch(schema::kProfileTables);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& table : tables_of(reference)) {
      auto columns = columns_of(reference, table);
      // Columns added later are dropped from the reference because the check runs before
      // init_schema adds them. Without this, an older file lacking printers.camera_url would be
      // refused instead of upgraded.
      std::erase_if(columns, [&](const std::string& column) {
        for (const auto& added : schema::kAddedColumns) {
          if (added.table == table && added.column == column) return true;
        }
        return false;
      });
      out.emplace(table, std::move(columns));
    }
    return out;
  }();
  return tables;
}

}  // namespace

std::string newer_store_reason(std::int64_t version) {
  return fmt::format(
      "written by a newer agent: store version {}, this agent knows up to version {}", version,
      kStoreVersion);
}

std::optional<std::string> store_version_refusal(Connection& conn) {
  struct Stamp {
    bool integer;
    std::int64_t value;
    std::string text;  // as SQL would write it: 2.5, -1, 'two', NULL
  };
  std::optional<Stamp> stamp;
  try {
    // SQLite lets a column hold a value of another type than declared, so the type is asked for
    // first. The CASE yields 0 for a non-integer, keeping the integer read valid, and quote()
    // keeps the real value for the message.
    stamp = conn.prepare(
                    "SELECT typeof(version) = 'integer', CASE typeof(version) WHEN 'integer' THEN "
                    "version ELSE 0 END, quote(version) FROM schema_meta WHERE id = 1")
                .query_optional([](const Row& r) {
                  return Stamp{r.i64(0) != 0, r.i64(1), r.text(2)};
                });
  } catch (const SqliteError&) {
    // No table (or no column): a first release's file, version 1.
    return std::nullopt;
  }
  if (!stamp) return std::nullopt;
  // With kStoreVersion at 2, a stamp of 3 is a newer agent's and 1 or 2 is accepted. Values such
  // as 0, -1, 2.5 or NULL fall through to the last message.
  if (stamp->integer && stamp->value > kStoreVersion) return newer_store_reason(stamp->value);
  if (stamp->integer && stamp->value >= 1) return std::nullopt;
  return fmt::format("not a store version this agent knows: {} (it knows versions 1 to {})",
                     stamp->text, kStoreVersion);
}

void check_owner(Connection& conn) {
  const auto objects =
      conn.prepare("SELECT count(*) FROM sqlite_master").query_row([](const Row& r) {
        return r.i64(0);
      });
  // A file just created has no schema objects yet and must pass, or no database could ever be
  // started.
  if (objects == 0) return;
  const auto& known = agent_tables();
  bool any_known = false;
  bool stamped = false;
  for (const auto& table : tables_of(conn)) {
    stamped = stamped || table == "schema_meta";
    const auto expected = known.find(table);
    // Foreign tables are ignored, so extra ones beside the agent's do no harm.
    if (expected == known.end()) continue;
    any_known = true;
    const auto present = columns_of(conn, table);
    // Only missing columns refuse a file; additional ones are tolerated.
    for (const auto& column : expected->second) {
      if (std::find(present.begin(), present.end(), column) == present.end()) {
        throw base::Error(
            fmt::format("not this agent's database: table {} has no column {}", table, column));
      }
    }
  }
  // Reached, for example, by a file whose only table is notes.
  if (!any_known)
    throw base::Error("not this agent's database: it holds none of the agent's tables");
  if (!stamped) return;
  if (auto refused = store_version_refusal(conn)) throw base::Error(*refused);
}

}  // namespace db
