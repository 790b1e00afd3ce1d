#pragma once
// The active set's units of work on the store's shared connection. Each takes the connection's
// lock for the whole unit, and one that writes runs in one transaction: a refused step leaves the
// set as it was. The rules of each step are those of active_set.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/error.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"

namespace profile::active_set {

std::expected<ActiveSet, ProfileError> load(db::SharedDb& db);

// A preset binding as a caller gives it: none keeps what is stored, an inner none clears it.
using BindingEdit = std::optional<std::optional<record::Uuid>>;

struct HeadBinding {
  std::optional<record::Uuid> extruder;
  std::optional<record::Uuid> filament;
};

// Binds the head's extruder and filament presets (see set_head_filament), a side not given
// keeping the head's stored one (the set is read only then); returns what the head is bound to.
std::expected<HeadBinding, ProfileError> bind_head(db::SharedDb& db, std::uint32_t head,
                                                   const BindingEdit& extruder,
                                                   const BindingEdit& filament,
                                                   record::BindingOrigin origin);

// A spool's fields as a caller gives them; none keeps the spool's stored value (head 0 and no
// filament or printer slot for a spool not stored yet).
struct SpoolEdit {
  BindingEdit filament;
  std::optional<std::uint32_t> head;
  std::optional<std::optional<std::string>> machine_slot;
  record::BindingOrigin origin = record::BindingOrigin::User;
};

// The printer-slot edit that leaves the spool fed by no printer slot.
inline const std::optional<std::optional<std::string>> kClearMachineSlot{std::in_place};

// Writes the spool as edited (see upsert_spool) and returns it as written.
std::expected<ActiveSpool, ProfileError> set_spool(db::SharedDb& db, std::uint32_t spool_idx,
                                                   const SpoolEdit& edit);

// Sets the single-head mode (see the connection's set_print_head); returns the head it had.
std::expected<std::optional<std::uint32_t>, ProfileError> set_print_head(
    db::SharedDb& db, std::optional<std::uint32_t> head);

std::expected<void, ProfileError> set_spool_count(db::SharedDb& db, std::uint32_t count);

// Sets the number of heads (see the connection's set_extruder_count); prev_count is the count
// the set held as read before.
std::expected<ExtruderCountChange, ProfileError> set_extruder_count(db::SharedDb& db,
                                                                    std::uint32_t count,
                                                                    bool dual_extruder_enabled);

// Follows the head count a machine preset declares: none when the set has that many already.
// A set that cannot be read is given the count all the same (prev_count is then the declared
// one).
std::expected<std::optional<ExtruderCountChange>, ProfileError> follow_declared_extruder_count(
    db::SharedDb& db, std::uint32_t declared, bool dual_extruder_enabled);

}  // namespace profile::active_set
