#pragma once
// The spool table filled from the printer's filament system, as one unit on the store's shared
// connection: the lock is held and one transaction runs for the whole sync, so a refused spool
// leaves the table as it was.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/error.hpp"

namespace profile::active_set {

// A loaded, ready slot of the printer's filament system: its name, the tool that prints from it
// (the spool index) and the head it feeds.
struct MachineSpool {
  std::string slot;
  std::uint32_t tool = 0;
  std::uint32_t head = 0;
};

struct SpoolSync {
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;         // spools the user bound by hand
  std::vector<ActiveSpool> changed;  // as written, in the order of the slots
};

// Grows the table to hold every tool (at most 16 spools; it never shrinks here), then records
// which printer slot and head feed each tool's spool, keeping the filament bound to it and
// marking it bound from the machine. A spool the user bound by hand is left alone. No slots
// change nothing.
std::expected<SpoolSync, ProfileError> sync_spools_from_machine(
    db::SharedDb& db, std::span<const MachineSpool> slots);

}  // namespace profile::active_set
