#include "profile/filament/filament_catalog_user.hpp"

#include <fmt/format.h>

#include "record/json.hpp"

namespace profile::filament_catalog {
namespace {

constexpr std::string_view kSelectAll =
    "SELECT key, source, vendor, name, material, color, color_hex, description, image_url, "
    "extra_json, revision, created_at, updated_at, deleted_at FROM filament_catalog "
    "WHERE ?1 OR deleted_at IS NULL ORDER BY key";

// The WHERE clause keeps a shipped row of the same key as it is.
constexpr std::string_view kUpsertUser =
    "INSERT INTO filament_catalog (key, source, vendor, name, material, color, color_hex, "
    "description, image_url, extra_json, revision, created_at, updated_at, deleted_at)\n"
    "VALUES (?1, 'user', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL)\n"
    "ON CONFLICT(key) DO UPDATE SET vendor = excluded.vendor, name = excluded.name, "
    "material = excluded.material, color = excluded.color, color_hex = excluded.color_hex, "
    "description = excluded.description, image_url = excluded.image_url, "
    "extra_json = excluded.extra_json, updated_at = excluded.updated_at, deleted_at = NULL, "
    "revision = MAX(filament_catalog.revision, excluded.revision) "
    "WHERE filament_catalog.source = 'user'";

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
  if (auto existing = get(conn, entry.key);
      existing && existing->source != FilamentCatalogSource::User) {
    return std::unexpected(
        fmt::format("upsert_user requires source=User, got {}", display_text(existing->source)));
  }
  conn.execute(kUpsertUser, entry.key, entry.vendor, entry.name, entry.material, entry.color,
               entry.color_hex, entry.description, entry.image_url, record::to_compact(entry.extra),
               static_cast<std::int64_t>(entry.revision), entry.created_at, entry.updated_at);
  return {};
}

std::string user_key_for(std::string_view key) {
  if (key.starts_with("user.")) return std::string(key);
  return "user." + std::string(key);
}

}  // namespace profile::filament_catalog
