#pragma once
// The user side of the filament catalog: listing entries and writing the user's own entries
// (a user never rewrites a shipped one; a change to a shipped entry forks a user entry). Run on
// the store's connection with its lock held.
#include <expected>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace profile::filament {

// By key; deleted entries only when asked for.
std::vector<FilamentCatalogEntry> list(db::Connection& conn, bool include_deleted);

// Inserts the user entry or replaces the user row of the same key; a system row of that key
// is refused ("upsert_user requires source=User, got System" for the entry's own source).
std::expected<void, std::string> upsert_user(db::Connection& conn,
                                             const FilamentCatalogEntry& entry);

// The key of the user entry that stands for a shipped one.
std::string user_key_for(std::string_view key);

}  // namespace profile::filament
