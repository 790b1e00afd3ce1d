/*
 * Runs catalog reads under the shared connection's lock and picks the key an imported preset is
 * linked by.
 */
#include "profile/filament/catalog_reads.hpp"

#include "profile/filament/filament_catalog_user.hpp"

namespace profile::filament {

std::optional<FilamentCatalogEntry> get(db::SharedDb& db, std::string_view key) {
  // The temporary guard lives until the end of the full expression, so the lock is held until the
  // result is built.
  return get(*db.lock(), key);
}

std::vector<FilamentCatalogEntry> list(db::SharedDb& db, bool include_deleted) {
  return list(*db.lock(), include_deleted);
}

std::optional<std::string> imported_key(db::SharedDb& db,
                                        const std::optional<std::string>& local_key,
                                        const std::optional<std::string>& incoming_key) {
  auto conn = db.lock();
  auto user_entry = [&](const std::string& key) {
    auto e = get(conn.get(), key);
    return e && e->source == FilamentCatalogSource::User;
  };
  if (local_key && user_entry(*local_key)) return local_key;
  if (!incoming_key) return std::nullopt;
  // With no user entry here, user.a becomes cloud.user.a; other keys pass unchanged.
  if (!user_entry(*incoming_key) && incoming_key->starts_with("user.")) {
    return "cloud." + *incoming_key;
  }
  return incoming_key;
}

}  // namespace profile::filament
