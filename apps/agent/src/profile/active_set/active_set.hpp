#pragma once
// The active selection as the store reads and writes it: the single `active_set` row with its
// head slots and spools, and the older single-selection `active_triple` row. Every function runs
// on the store's connection; the caller holds its lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"

namespace profile::active_set {

struct ActiveSlot {
  std::uint32_t slot_idx = 0;
  std::optional<record::Uuid> extruder_preset_id{};
  std::optional<record::Uuid> filament_preset_id{};
  record::BindingOrigin binding_origin = record::BindingOrigin::VendorDefault;
};

struct ActiveSpool {
  std::uint32_t spool_idx = 0;
  std::optional<record::Uuid> filament_preset_id{};
  std::uint32_t head_idx = 0;
  std::optional<std::string> machine_slot{};
  record::BindingOrigin binding_origin = record::BindingOrigin::VendorDefault;
};

struct ActiveSet {
  std::optional<record::Uuid> machine_preset_id;
  std::optional<record::Uuid> process_preset_id;
  std::uint32_t extruder_count = 1;
  std::uint32_t spool_count = 1;
  std::optional<std::uint32_t> print_head;
  std::string activated_at;
  std::vector<ActiveSlot> slots;    // by slot_idx
  std::vector<ActiveSpool> spools;  // by spool_idx
  const ActiveSlot* slot(std::uint32_t idx) const;
};

// A missing row reads as an empty set of one head.
std::expected<ActiveSet, ProfileError> load(db::Connection& conn);

// Creates the row (one head, `activated_at` now, as an activation writes it) when it is missing,
// so that even a set nobody has chosen yet carries a time. Throws on a database failure.
void ensure_row(db::Connection& conn);

// Machine or Process only; creates the row (one head) when missing.
std::expected<void, ProfileError> set_machine_or_process(db::Connection& conn,
                                                         record::PresetKind kind,
                                                         const std::optional<record::Uuid>& id);

// Upserts the head's slot and gives the spools fed by that head its filament and origin.
std::expected<void, ProfileError> set_head_filament(db::Connection& conn, std::uint32_t head,
                                                    const std::optional<record::Uuid>& extruder,
                                                    const std::optional<record::Uuid>& filament,
                                                    record::BindingOrigin origin);

std::expected<void, ProfileError> set_slot_extruder(db::Connection& conn, std::uint32_t slot,
                                                    const std::optional<record::Uuid>& extruder,
                                                    record::BindingOrigin origin);

// 1 to 16 spools: missing ones are added on head 0 ("vendor_default"), those at or above the
// count are removed; the rest keep their bindings.
std::expected<void, ProfileError> set_spool_count(db::Connection& conn, std::uint32_t count);

// Inserts or replaces one spool; its head must exist (below extruder_count).
std::expected<void, ProfileError> upsert_spool(db::Connection& conn, std::uint32_t spool_idx,
                                               const std::optional<record::Uuid>& filament,
                                               std::uint32_t head_idx,
                                               const std::optional<std::string>& machine_slot,
                                               record::BindingOrigin origin);

// Single-head mode: none lets every head print; a head needs two heads or more and must exist.
std::expected<void, ProfileError> set_print_head(db::Connection& conn,
                                                 std::optional<std::uint32_t> head);

struct ExtruderCountChange {
  std::uint32_t prev_count = 1;
  // Single-head mode switched off because its head went away.
  std::optional<std::uint32_t> cleared_print_head;
};

// 1 head, or 2 with the dual-extruder feature on. Heads that go away are stashed with their
// bindings (and their spools dropped); a head that comes back gets its newest stash, else a
// "vendor_default" slot, and a spool of its own when none feeds it.
std::expected<ExtruderCountChange, ProfileError> set_extruder_count(db::Connection& conn,
                                                                    std::uint32_t count,
                                                                    bool dual_extruder_enabled);

}  // namespace profile::active_set

// The older single selection (`active_triple`) is read and written by profile/init.hpp.
