/*
 * Finds the presets that depend on another one and builds the record that lets such an heir stand
 * without it. The heir search and the detaching loop both pass over soft-deleted presets and stop
 * at the first live one, so the ids live_heirs returns suit detach_heirs on the same map. They
 * treat a broken chain differently: the search drops the preset, while detaching returns an error.
 */
#include "profile/presets/lineage.hpp"

#include <algorithm>
#include <unordered_set>

namespace profile::presets {
namespace {

// Matches the WalkLimits default that resolve_value walks with; if the two differed, a chain could
// yield an heir here and be too deep there.
constexpr std::size_t kMaxAncestors = 16;

// The nearest live ancestor of `p`, or none when the chain breaks first.
std::optional<record::Uuid> nearest_live_ancestor(const PresetMap& presets,
                                                  const requests::Preset& p) {
  std::unordered_set<record::Uuid, UuidHash> seen{p.id};
  auto parent = p.inherits_id;
  std::size_t steps = 0;
  while (parent) {
    if (!seen.insert(*parent).second) return std::nullopt;
    if (++steps > kMaxAncestors) return std::nullopt;
    auto it = presets.find(*parent);
    if (it == presets.end()) return std::nullopt;
    if (!it->second.deleted_at) return it->first;
    parent = it->second.inherits_id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<record::Uuid> live_heirs(const PresetMap& presets, const record::Uuid& id) {
  std::vector<record::Uuid> out;
  for (const auto& [pid, p] : presets) {
    if (pid == id || p.deleted_at) continue;
    if (auto a = nearest_live_ancestor(presets, p); a && *a == id) out.push_back(pid);
  }
  // The map iterates in no fixed order, so the sort is what makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const record::Uuid& a, const record::Uuid& b) { return a.bytes < b.bytes; });
  return out;
}

std::expected<requests::Preset, ProfileError> detach_heirs(const PresetMap& presets,
                                                           const record::Uuid& heir,
                                                           const record::Uuid& ancestor) {
  auto h = presets.find(heir);
  if (h == presets.end()) return std::unexpected(ProfileError::preset_not_found(heir));
  auto a = presets.find(ancestor);
  if (a == presets.end()) return std::unexpected(ProfileError::preset_not_found(ancestor));

  auto locks = h->second.locks;
  auto merge = [&](const requests::Preset& p) {
    for (const auto& [key, level] : p.locks) {
      auto [it, inserted] = locks.emplace(key, level);
      if (!inserted && level > it->second) it->second = level;
    }
  };
  // Starting with the heir turns a chain that loops back to it into a cycle error, also when heir
  // and ancestor are the same id.
  std::unordered_set<record::Uuid, UuidHash> seen{heir};
  auto parent = h->second.inherits_id;
  std::size_t steps = 0;
  while (true) {
    if (!parent) {
      return std::unexpected(
          ProfileError::other(ancestor.to_string() + " is not an ancestor of " + heir.to_string()));
    }
    if (!seen.insert(*parent).second) {
      return std::unexpected(ProfileError::inheritance_cycle(*parent));
    }
    if (++steps > kMaxAncestors) {
      return std::unexpected(ProfileError::inheritance_too_deep(kMaxAncestors, heir));
    }
    auto it = presets.find(*parent);
    if (it == presets.end()) return std::unexpected(ProfileError::preset_not_found(*parent));
    // Merging before the stop test takes in the ancestor's own locks. Soft-deleted presets in
    // between add their locks but not their values, in line with effective_lock_level and
    // resolve_value.
    merge(it->second);
    if (it->first == ancestor) break;
    if (!it->second.deleted_at) {
      return std::unexpected(
          ProfileError::other(ancestor.to_string() + " is not the nearest live ancestor of " +
                              heir.to_string() + ": " + it->first.to_string() + " is"));
    }
    parent = it->second.inherits_id;
  }

  requests::Preset out = h->second;
  out.values = a->second.values;
  // The heir's entries win: {x: 1, y: 2} in the ancestor and {y: 3} in the heir give {x: 1, y: 3}.
  for (const auto& [key, value] : h->second.values) out.values.insert_or_assign(key, value);
  out.locks = std::move(locks);
  // Presets above the ancestor stay reachable through this link, so nothing of theirs is copied.
  out.inherits_id = a->second.inherits_id;
  return out;
}

std::expected<std::optional<ResolvedOwnValue>, ProfileError> resolve_value(
    const PresetMap& presets, const record::Uuid& start, std::string_view key,
    std::optional<record::PresetSource> source) {
  std::optional<ResolvedOwnValue> found;
  const std::string k(key);
  // The first hit ends the walk, so a break higher up goes unnoticed. A break before any hit is an
  // error; a whole chain without a hit is success with an empty optional.
  auto walked = walk_chain(presets, start, WalkLimits{}, [&](const requests::Preset& p) {
    if (p.deleted_at || (source && p.source != *source)) return true;
    if (auto it = p.values.find(k); it != p.values.end()) {
      found = ResolvedOwnValue{it->second, p.id};
      return false;
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

std::vector<record::Uuid> ancestor_ids(const PresetMap& presets, const record::Uuid& id) {
  std::vector<record::Uuid> out;
  auto it = presets.find(id);
  if (it == presets.end()) return out;
  auto parent = it->second.inherits_id;
  // The output list also serves as the set of visited ids, and its size as the depth count.
  while (parent && out.size() < kMaxAncestors) {
    if (*parent == id || std::find(out.begin(), out.end(), *parent) != out.end()) break;
    out.push_back(*parent);
    auto next = presets.find(*parent);
    if (next == presets.end()) break;
    parent = next->second.inherits_id;
  }
  return out;
}

}  // namespace profile::presets
