/*
 * Gives a set that has no spools one spool for each head slot. The row is ensured first, the spool
 * count then decides whether anything is written, and the inserts and the new count share one
 * savepoint.
 */
#include "profile/active_set/active_set_seed.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/row_readers.hpp"
#include "profile/active_set/active_set.hpp"

namespace profile::active_set {
namespace {

constexpr std::string_view kCountSpools = "SELECT COUNT(*) FROM active_set_spools";
constexpr std::string_view kInsertSpool =
    "INSERT INTO active_set_spools (spool_idx, filament_preset_id, head_idx, machine_slot, "
    "binding_origin) VALUES (?1, ?2, ?3, NULL, ?4)";
constexpr std::string_view kSetSpoolCount = "UPDATE active_set SET spool_count = ?1 WHERE id = 1";

}  // namespace

std::int64_t seed_spools_from_slots(db::Connection& conn) {
  // The count is stored by an UPDATE on id 1, which would match nothing without this row.
  ensure_row(conn);
  const auto existing =
      conn.prepare_cached(kCountSpools).query_row([](const db::Row& r) { return r.i64(0); });
  if (existing > 0) return 0;

  auto slots = db::rows::seed_slots(conn);
  if (slots.empty()) slots.push_back(db::rows::SeedSlotRow{0, std::nullopt, "vendor_default"});

  db::Savepoint sp(conn, "seed_spools");
  for (const auto& slot : slots) {
    // The slot index is bound twice, so slot 1 becomes spool 1 on head 1.
    conn.execute(kInsertSpool, slot.slot_idx, slot.filament_preset_id, slot.slot_idx,
                 slot.binding_origin);
  }
  const auto seeded = static_cast<std::int64_t>(slots.size());
  conn.execute(kSetSpoolCount, seeded);
  sp.release();
  return seeded;
}

}  // namespace profile::active_set
