#pragma once
// The one walk up a preset's `inherits_id` chain. Each caller states its own limits: how many
// ancestors it reads and what a missing parent or a repeated id means to it.
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>

#include "profile/error.hpp"
#include "requests/preset_params.hpp"

namespace profile::presets {

struct UuidHash {
  std::size_t operator()(const record::Uuid& id) const noexcept;
};
using PresetMap = std::unordered_map<record::Uuid, requests::Preset, UuidHash>;

struct WalkLimits {
  // Ancestors read above the start; one more fails with InheritanceTooDeep (or ends quietly).
  std::size_t max_ancestors = 16;
  // A chain whose parent is not in the map: PresetNotFound when true, else the walk just ends.
  bool missing_parent_fails = true;
  // A repeated id: InheritanceCycle when true, else the walk just ends.
  bool cycle_fails = true;
  // Over the limit: InheritanceTooDeep when true, else the walk just ends.
  bool too_deep_fails = true;
};

// Visits the start preset and then its ancestors, nearest first, until `visit` returns false or
// the chain ends. The start itself must be in the map (else PresetNotFound).
std::expected<void, ProfileError> walk_chain(
    const PresetMap& presets, const record::Uuid& start, const WalkLimits& limits,
    const std::function<bool(const requests::Preset&)>& visit);

// The strongest lock on `key` along the chain, Open when none sets it.
std::expected<record::LockLevel, ProfileError> effective_lock_level(const PresetMap& presets,
                                                                    const record::Uuid& id,
                                                                    std::string_view key);

}  // namespace profile::presets
