/*
 * Stores one filament catalog entry with a single insert-or-update statement that keeps user
 * writes off shipped rows.
 */
#include "profile/filament/catalog_row.hpp"

#include "record/json.hpp"

namespace profile::filament {
namespace {

// On a key conflict, source and created_at keep their stored values, as the SET list leaves them
// out. A user entry that meets a system row fails the WHERE, so nothing changes and no error is
// raised. MAX stops the revision from going back: stored 5 and incoming 3 stay 5.
constexpr std::string_view kWriteRow =
    "INSERT INTO filament_catalog (key, source, vendor, name, material, color, color_hex, "
    "description, image_url, extra_json, revision, created_at, updated_at, deleted_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)\n"
    "ON CONFLICT(key) DO UPDATE SET vendor = excluded.vendor, name = excluded.name, "
    "material = excluded.material, color = excluded.color, color_hex = excluded.color_hex, "
    "description = excluded.description, image_url = excluded.image_url, "
    "extra_json = excluded.extra_json, updated_at = excluded.updated_at, "
    "deleted_at = excluded.deleted_at, "
    "revision = MAX(filament_catalog.revision, excluded.revision) "
    "WHERE excluded.source = 'system' OR filament_catalog.source = 'user'";

}  // namespace

void write_row(db::Connection& conn, const FilamentCatalogEntry& entry) {
  const bool user = entry.source == FilamentCatalogSource::User;
  // Arguments are bound by position and must follow the column list. A user entry is written with
  // a null deleted_at whatever it holds.
  conn.execute(kWriteRow, entry.key, to_string(entry.source), entry.vendor, entry.name,
               entry.material, entry.color, entry.color_hex, entry.description, entry.image_url,
               record::to_compact(entry.extra), static_cast<std::int64_t>(entry.revision),
               entry.created_at, entry.updated_at,
               user ? std::optional<std::string>() : entry.deleted_at);
}

}  // namespace profile::filament
