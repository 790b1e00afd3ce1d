/*
 * Brings the spool table in line with the printer's filament slots. It loads the set, raises the
 * spool count to cover the highest tool, then writes a spool per slot and commits at the end.
 */
#include "profile/active_set/spool_sync.hpp"

#include <algorithm>
#include <optional>

#include "profile/guarded.hpp"

namespace profile::active_set {
namespace {

constexpr std::uint64_t kSpoolLimit = 16;

}  // namespace

std::expected<SpoolSync, ProfileError> sync_spools_from_machine(
    db::SharedDb& db, std::span<const MachineSpool> slots) {
  SpoolSync out;
  if (slots.empty()) return out;
  auto lock = db.lock();
  db::Connection& conn = lock.get();
  // Declared after the lock so that it is destroyed first: an early return ends the transaction
  // while the connection is still held.
  std::optional<db::Transaction> tx;
  if (auto begun = guarded([&] { tx.emplace(conn, db::Transaction::Mode::Immediate); }); !begun) {
    return std::unexpected(begun.error());
  }
  auto set = load(conn);
  if (!set) return std::unexpected(set.error());
  std::uint64_t needed = set->spools.size();
  // Tools count from 0, so tool 4 needs five spools. The sum is 64 bits wide because the largest
  // 32-bit tool plus one would otherwise wrap to 0 and pass the limit.
  for (const auto& slot : slots) needed = std::max<std::uint64_t>(needed, slot.tool + 1ull);
  if (needed > kSpoolLimit) {
    return std::unexpected(ProfileError::unsupported_spool_count(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, 0xFFFFFFFFu))));
  }
  if (auto r = set_spool_count(conn, static_cast<std::uint32_t>(needed)); !r) {
    return std::unexpected(r.error());
  }
  for (const auto& slot : slots) {
    // The set was loaded before the count was raised, so a spool added by that step is not found
    // here and starts without a filament.
    const ActiveSpool* existing = nullptr;
    for (const auto& s : set->spools) {
      if (s.spool_idx == slot.tool) existing = &s;
    }
    if (existing && existing->binding_origin == record::BindingOrigin::User) {
      ++out.skipped;
      continue;
    }
    ActiveSpool spool{slot.tool, existing ? existing->filament_preset_id : std::nullopt, slot.head,
                      slot.slot, record::BindingOrigin::AutoFromMachine};
    if (auto r = upsert_spool(conn, spool.spool_idx, spool.filament_preset_id, spool.head_idx,
                              spool.machine_slot, spool.binding_origin);
        !r) {
      return std::unexpected(r.error());
    }
    // The spool is moved from only after upsert_spool has read it and succeeded.
    out.changed.push_back(std::move(spool));
    ++out.written;
  }
  if (auto done = guarded([&] { tx->commit(); }); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace profile::active_set
