#pragma once
// Reads of the filament catalog on the store's shared connection, each under its lock.
// SQLite failures are thrown as db::SqliteError.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace profile::filament {

std::optional<FilamentCatalogEntry> get(db::SharedDb& db, std::string_view key);
std::vector<FilamentCatalogEntry> list(db::SharedDb& db, bool include_deleted);

// The catalog key a preset imported from the cloud is stored with: the key of the local copy
// when that names a user entry here (the user's own link wins), else the key it came with, where
// a "user." key that is no user entry here becomes "cloud.user.…" (someone else's entry).
std::optional<std::string> imported_key(db::SharedDb& db,
                                        const std::optional<std::string>& local_key,
                                        const std::optional<std::string>& incoming_key);

}  // namespace profile::filament
