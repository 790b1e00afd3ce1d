/*
 * Follows parent links through a preset map, handing each preset to a callback, and reads locks by
 * means of that walk. The walk points straight into the caller's map, so the callback must not
 * change it. A preset is visited before the link above it is checked, so what a callback has
 * gathered counts only if the walk succeeds.
 */
#include "profile/presets/inheritance.hpp"

#include <cstring>
#include <unordered_set>

namespace profile::presets {

std::size_t UuidHash::operator()(const record::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half keeps equal halves from cancelling: with a plain a ^ b, every id whose
  // halves match would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

std::expected<void, ProfileError> walk_chain(
    const PresetMap& presets, const record::Uuid& start, const WalkLimits& limits,
    const std::function<bool(const requests::Preset&)>& visit) {
  auto it = presets.find(start);
  if (it == presets.end()) return std::unexpected(ProfileError::preset_not_found(start));
  std::unordered_set<record::Uuid, UuidHash> seen{start};
  const requests::Preset* current = &it->second;
  std::size_t ancestors = 0;
  while (true) {
    if (!visit(*current)) return {};
    if (!current->inherits_id) return {};
    const record::Uuid parent = *current->inherits_id;
    if (!seen.insert(parent).second) {
      if (limits.cycle_fails) return std::unexpected(ProfileError::inheritance_cycle(parent));
      return {};
    }
    // With a limit of 16, up to 17 presets are visited, start included; a 17th ancestor is too
    // deep even when missing from the map.
    if (++ancestors > limits.max_ancestors) {
      if (limits.too_deep_fails) {
        return std::unexpected(ProfileError::inheritance_too_deep(limits.max_ancestors, start));
      }
      return {};
    }
    auto next = presets.find(parent);
    if (next == presets.end()) {
      if (limits.missing_parent_fails) {
        return std::unexpected(ProfileError::preset_not_found(parent));
      }
      return {};
    }
    current = &next->second;
  }
}

std::expected<record::LockLevel, ProfileError> effective_lock_level(const PresetMap& presets,
                                                                    const record::Uuid& id,
                                                                    std::string_view key) {
  record::LockLevel level = record::LockLevel::Open;
  std::string k(key);
  // Soft-deleted presets' locks count too, and a broken chain gives an error, not the level found
  // so far.
  auto r = walk_chain(presets, id, WalkLimits{}, [&](const requests::Preset& p) {
    if (auto it = p.locks.find(k); it != p.locks.end() && it->second > level) level = it->second;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return level;
}

}  // namespace profile::presets
