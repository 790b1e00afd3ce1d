/*
 * Lists the catalog and writes user entries, refusing to touch a system row. upsert_user looks up
 * the key first and writes after, so both steps need the same hold on the connection's lock.
 */
#include "profile/filament/filament_catalog_user.hpp"

#include <fmt/format.h>

#include "profile/filament/catalog_row.hpp"

namespace profile::filament {
namespace {

// With ?1 as 1 the condition holds for each row; with 0 only rows without a deleted_at pass. The
// columns must stay in the order from_row reads them.
constexpr std::string_view kSelectAll =
    "SELECT key, source, vendor, name, material, color, color_hex, description, image_url, "
    "extra_json, revision, created_at, updated_at, deleted_at FROM filament_catalog "
    "WHERE ?1 OR deleted_at IS NULL ORDER BY key";

}  // namespace

std::vector<FilamentCatalogEntry> list(db::Connection& conn, bool include_deleted) {
  return conn.prepare_cached(kSelectAll)
      .query_map(FilamentCatalogEntry::from_row, static_cast<std::int64_t>(include_deleted));
}

std::expected<void, std::string> upsert_user(db::Connection& conn,
                                             const FilamentCatalogEntry& entry) {
  if (entry.source != FilamentCatalogSource::User) {
    return std::unexpected(
        fmt::format("upsert_user requires source=User, got {}", display_text(entry.source)));
  }
  // write_row would leave a system row unchanged without saying so; this lookup turns that case
  // into an error. get also returns deleted rows, so a deleted system entry still holds its key.
  if (auto existing = get(conn, entry.key);
      existing && existing->source != FilamentCatalogSource::User) {
    return std::unexpected(
        fmt::format("upsert_user requires source=User, got {}", display_text(existing->source)));
  }
  write_row(conn, entry);
  return {};
}

std::string user_key_for(std::string_view key) {
  // Applying it twice changes nothing: "k" gives "user.k", and "user.k" stays as it is, so editing
  // a fork does not fork it again.
  if (key.starts_with("user.")) return std::string(key);
  return "user." + std::string(key);
}

}  // namespace profile::filament
