/*
 * Offers the active set's operations to callers that hold the shared database and not a
 * connection. Each function takes the lock and calls the overload of the same kind that works on a
 * connection. Those that combine a read with a write do so in a lambda run by in_transaction, so
 * that what they read still holds when they write. Inside such a lambda the calls must be given
 * conn.get(): passing db would ask for the lock again while it is held.
 */
#include "profile/active_set/units.hpp"

#include "profile/guarded.hpp"

namespace profile::active_set {
namespace {

// Matches on the stored index and not on the position in the vector. The result is null when there
// is no such spool, and otherwise points into the set, which must outlive it.
const ActiveSpool* stored_spool(const ActiveSet& set, std::uint32_t spool_idx) {
  const ActiveSpool* found = nullptr;
  for (const auto& s : set.spools) {
    if (s.spool_idx == spool_idx) found = &s;
  }
  return found;
}

// Runs `unit` in one immediate transaction, committed only when it succeeds.
template <class T, class Unit>
std::expected<T, ProfileError> in_transaction(db::Connection& conn, Unit&& unit) {
  // Starts empty so that the transaction can be begun inside guarded, which turns a failure to
  // begin into a returned error. Each return before the commit drops it uncommitted.
  std::optional<db::Transaction> tx;
  if (auto begun = guarded([&] { tx.emplace(conn, db::Transaction::Mode::Immediate); }); !begun) {
    return std::unexpected(begun.error());
  }
  std::expected<T, ProfileError> out = unit();
  if (!out) return out;
  if (auto done = guarded([&] { tx->commit(); }); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

// The temporary lock lives to the end of the full expression, so it covers the whole load.
std::expected<ActiveSet, ProfileError> load(db::SharedDb& db) { return load(*db.lock()); }

std::expected<HeadBinding, ProfileError> bind_head(db::SharedDb& db, std::uint32_t head,
                                                   const BindingEdit& extruder,
                                                   const BindingEdit& filament,
                                                   record::BindingOrigin origin) {
  auto conn = db.lock();
  return in_transaction<HeadBinding>(conn.get(), [&]() -> std::expected<HeadBinding, ProfileError> {
    // This flattens both "not given" and "given as none" to none. The block below tells them apart
    // by testing the outer optional: with no extruder given and an inner none for the filament,
    // the extruder is refilled from the slot and the filament stays cleared.
    HeadBinding bound{extruder.value_or(std::nullopt), filament.value_or(std::nullopt)};
    if (!extruder || !filament) {
      auto set = load(conn.get());
      if (!set) return std::unexpected(set.error());
      // A head without a stored slot yields none for the side not given. Whether that head may be
      // bound at all is left to set_head_filament.
      const auto* current = set->slot(head);
      if (!extruder) bound.extruder = current ? current->extruder_preset_id : std::nullopt;
      if (!filament) bound.filament = current ? current->filament_preset_id : std::nullopt;
    }
    if (auto r = set_head_filament(conn.get(), head, bound.extruder, bound.filament, origin); !r) {
      return std::unexpected(r.error());
    }
    return bound;
  });
}

std::expected<ActiveSpool, ProfileError> set_spool(db::SharedDb& db, std::uint32_t spool_idx,
                                                   const SpoolEdit& edit) {
  auto conn = db.lock();
  return in_transaction<ActiveSpool>(conn.get(), [&]() -> std::expected<ActiveSpool, ProfileError> {
    auto set = load(conn.get());
    if (!set) return std::unexpected(set.error());
    const ActiveSpool* existing = stored_spool(*set, spool_idx);
    // The origin comes from the edit and is never kept from the stored spool. Moving a
    // machine-bound spool to another head with the default origin thus marks it as the user's, and
    // sync_spools_from_machine will then skip it.
    ActiveSpool spool{spool_idx, std::nullopt, 0, std::nullopt, edit.origin};
    if (existing) {
      spool.filament_preset_id = existing->filament_preset_id;
      spool.head_idx = existing->head_idx;
      spool.machine_slot = existing->machine_slot;
    }
    // The dereference removes only the "was it given" level, so an inner none overwrites the
    // stored filament with none. The printer slot works the same way.
    if (edit.filament) spool.filament_preset_id = *edit.filament;
    if (edit.head) spool.head_idx = *edit.head;
    if (edit.machine_slot) spool.machine_slot = *edit.machine_slot;
    if (auto r = upsert_spool(conn.get(), spool_idx, spool.filament_preset_id, spool.head_idx,
                              spool.machine_slot, spool.binding_origin);
        !r) {
      return std::unexpected(r.error());
    }
    return spool;
  });
}

std::expected<std::optional<std::uint32_t>, ProfileError> set_print_head(
    db::SharedDb& db, std::optional<std::uint32_t> head) {
  using Prev = std::optional<std::uint32_t>;
  auto conn = db.lock();
  return in_transaction<Prev>(conn.get(), [&]() -> std::expected<Prev, ProfileError> {
    // Read before the write, because the return value is the head chosen until now.
    auto set = load(conn.get());
    if (!set) return std::unexpected(set.error());
    if (auto r = set_print_head(conn.get(), head); !r) return std::unexpected(r.error());
    return set->print_head;
  });
}

std::expected<void, ProfileError> set_spool_count(db::SharedDb& db, std::uint32_t count) {
  return set_spool_count(*db.lock(), count);
}

std::expected<ExtruderCountChange, ProfileError> set_extruder_count(db::SharedDb& db,
                                                                    std::uint32_t count,
                                                                    bool dual_extruder_enabled) {
  auto conn = db.lock();
  return in_transaction<ExtruderCountChange>(
      conn.get(), [&]() -> std::expected<ExtruderCountChange, ProfileError> {
        auto set = load(conn.get());
        if (!set) return std::unexpected(set.error());
        auto change = set_extruder_count(conn.get(), count, dual_extruder_enabled);
        if (!change) return std::unexpected(change.error());
        // The loaded copy still holds the old state, so going from one head to two reports 1 here.
        change->prev_count = set->extruder_count;
        return change;
      });
}

std::expected<std::optional<ExtruderCountChange>, ProfileError> follow_declared_extruder_count(
    db::SharedDb& db, std::uint32_t declared, bool dual_extruder_enabled) {
  using Followed = std::optional<ExtruderCountChange>;
  auto conn = db.lock();
  return in_transaction<Followed>(conn.get(), [&]() -> std::expected<Followed, ProfileError> {
    std::uint32_t prev = declared;
    if (auto set = load(conn.get())) {
      // This is a success holding an empty optional and not an error, so in_transaction still
      // commits, with nothing written.
      if (set->extruder_count == declared) return std::nullopt;
      // Reached only when the set was read. After a failed load, prev stays at the declared count
      // and control falls through to the write.
      prev = set->extruder_count;
    }
    auto change = set_extruder_count(conn.get(), declared, dual_extruder_enabled);
    if (!change) return std::unexpected(change.error());
    change->prev_count = prev;
    return change;
  });
}

}  // namespace profile::active_set
