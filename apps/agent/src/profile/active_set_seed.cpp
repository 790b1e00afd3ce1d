/*
 * Fills an empty spool table from the head slots and records how many spools it wrote. A later
 * call finds those spools and returns 0 before writing anything. The inserts and the count update
 * share one savepoint, released only after both.
 */
#include "profile/active_set_seed.hpp"

#include <optional>
#include <string>
#include <vector>

namespace profile::active_set {
namespace {

constexpr std::string_view kCountSpools = "SELECT COUNT(*) FROM active_set_spools";
constexpr std::string_view kSeedSlots =
    "SELECT slot_idx, filament_preset_id, binding_origin FROM active_set_slots ORDER BY slot_idx";
constexpr std::string_view kInsertSpool =
    "INSERT INTO active_set_spools (spool_idx, filament_preset_id, head_idx, machine_slot, "
    "binding_origin) VALUES (?1, ?2, ?3, NULL, ?4)";
constexpr std::string_view kSetSpoolCount = "UPDATE active_set SET spool_count = ?1 WHERE id = 1";

// The origin is carried as its stored text, so it reaches the spool row unchanged. The filament is
// optional because a slot may have none bound.
struct SeedSlot {
  std::int64_t slot_idx;
  std::optional<std::string> filament_preset_id;
  std::string binding_origin;
};

}  // namespace

std::int64_t seed_spools_from_slots(db::Connection& conn) {
  const auto existing =
      conn.prepare_cached(kCountSpools).query_row([](const db::Row& r) { return r.i64(0); });
  if (existing > 0) return 0;

  auto slots = conn.prepare_cached(kSeedSlots).query_map([](const db::Row& r) {
    return SeedSlot{r.i64(0), r.opt_text(1), r.text(2)};
  });
  // Without slots the set still gets spool 0 on head 0, and the count becomes 1.
  if (slots.empty()) slots.push_back(SeedSlot{0, std::nullopt, "vendor_default"});

  db::Savepoint sp(conn, "seed_spools");
  for (const auto& slot : slots) {
    // The slot index serves as spool index and head index, so slots 0 and 1 give spools 0 and 1 on
    // heads 0 and 1.
    conn.execute(kInsertSpool, slot.slot_idx, slot.filament_preset_id, slot.slot_idx,
                 slot.binding_origin);
  }
  const auto seeded = static_cast<std::int64_t>(slots.size());
  conn.execute(kSetSpoolCount, seeded);
  sp.release();
  return seeded;
}

}  // namespace profile::active_set
