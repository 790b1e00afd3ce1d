#pragma once
// The one statement that writes a row of the filament catalog, for system and user entries alike.
// The caller holds the store's connection lock and has checked the entry.
#include "core/sqlite.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace profile::filament {

// Inserts the entry, or updates the row of its key in place: the row keeps its source and
// created_at, and its revision becomes the larger of the two. A system entry updates any row of
// its key; a user entry only a user row (a shipped row stays as shipped), and a user entry
// written is live again whatever its deleted_at says.
void write_row(db::Connection& conn, const FilamentCatalogEntry& entry);

}  // namespace profile::filament
