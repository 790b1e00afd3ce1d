#pragma once
// Seeding the spools of the active set from its head slots, for files made before spools existed
// and for fresh files (one default spool on head 0).

#include <cstdint>

#include "core/sqlite.hpp"

namespace profile::active_set {

// First makes the active set's row when the file has none (see ensure_row). Then, when no
// spool exists: one spool per slot (spool index = head index = slot index, the slot's
// filament and binding origin), or one default spool 0 when there is no slot; spool_count is set
// to the number written. Returns that number, 0 when spools existed already. All or nothing.
std::int64_t seed_spools_from_slots(db::Connection& conn);

}  // namespace profile::active_set
