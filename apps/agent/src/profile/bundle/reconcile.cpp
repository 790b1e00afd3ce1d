#include "profile/bundle/reconcile.hpp"

#include <algorithm>
#include <set>

#include "profile/presets/preset_files.hpp"

namespace profile::bundle::reconcile {

namespace {

constexpr presets::WalkLimits kChainLimits{.max_ancestors = 16,
                                           .missing_parent_fails = false,
                                           .cycle_fails = false,
                                           .too_deep_fails = false};

std::optional<record::SettingValue> lookup(const record::SettingValues& values,
                                           const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

requests::Preset* find_user(std::vector<requests::Preset>& user, const record::Uuid& id) {
  for (auto& p : user) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Saves the changed presets in user order; the first failure stops.
std::expected<void, BundleError> save(const std::vector<requests::Preset>& user,
                                      const std::set<record::Uuid>& changed,
                                      const std::filesystem::path& root) {
  for (const auto& p : user) {
    if (!changed.contains(p.id)) continue;
    if (auto r = profile::presets::write_json_atomic(root, p); !r) {
      return std::unexpected(BundleError::io(r.error().text()));
    }
  }
  return {};
}

}  // namespace

presets::PresetMap by_id(const std::vector<requests::Preset>& presets) {
  presets::PresetMap map;
  for (const auto& p : presets) map.emplace(p.id, p);
  return map;
}

record::SettingValues resolve_chain_values(const presets::PresetMap& presets,
                                           const record::Uuid& start) {
  record::SettingValues out;
  if (!presets.contains(start)) return out;
  (void)presets::walk_chain(presets, start, kChainLimits, [&](const requests::Preset& p) {
    for (const auto& [key, value] : p.values) out.emplace(key, value);  // nearest already won
    return true;
  });
  return out;
}

ReconcileReport reconcile_user_presets(const presets::PresetMap& old_presets,
                                       const presets::PresetMap& new_presets,
                                       const std::vector<requests::Preset>& user,
                                       const requests::IndexMeta& info) {
  ReconcileReport report;
  auto deprecated = [&](const record::Uuid& id) {
    return std::find(info.deprecated_preset_ids.begin(), info.deprecated_preset_ids.end(), id) !=
           info.deprecated_preset_ids.end();
  };
  for (const auto& u : user) {
    if (u.source != record::PresetSource::User || !u.inherits_id) continue;
    const record::Uuid parent = *u.inherits_id;
    const auto& supersedes = info.supersedes;
    auto superseded = supersedes.find(parent);
    if (!old_presets.contains(parent) && !new_presets.contains(parent) &&
        superseded == supersedes.end()) {
      continue;  // a parent of another vendor, or of none
    }
    const record::Uuid target = superseded == supersedes.end() ? parent : superseded->second;
    if (!new_presets.contains(target)) {
      if (deprecated(parent) || target == parent) report.orphaned.push_back({u.id, parent});
      continue;
    }
    if (target != parent) report.reparented.push_back({u.id, parent, target});
    auto old_values = resolve_chain_values(old_presets, parent);
    auto new_values = resolve_chain_values(new_presets, target);
    std::set<std::string> keys;
    for (const auto& [k, v] : old_values) keys.insert(k);
    for (const auto& [k, v] : new_values) keys.insert(k);
    for (const auto& key : keys) {
      auto before = lookup(old_values, key);
      auto after = lookup(new_values, key);
      if (before == after) continue;
      if (auto own = lookup(u.values, key)) {
        report.kept_user_override.push_back({u.id, key, before, after, *own});
      } else {
        report.passthrough_changed.push_back({u.id, key, before, after});
      }
    }
  }
  return report;
}

std::expected<void, BundleError> apply_take_vendor_decisions(std::vector<requests::Preset>& user,
                                                             const ReconcileReport& report,
                                                             const requests::ApplyInputs& decisions,
                                                             const std::filesystem::path& root) {
  std::set<record::Uuid> changed;
  for (const auto& kept : report.kept_user_override) {
    if (!decisions.takes_vendor(kept.user_preset_id.to_string(), kept.key)) continue;
    if (auto* p = find_user(user, kept.user_preset_id)) {
      p->values.erase(kept.key);
      changed.insert(p->id);
    }
  }
  return save(user, changed, root);
}

std::expected<void, BundleError> apply_reconcile_outcome(std::vector<requests::Preset>& user,
                                                         const ReconcileReport& report,
                                                         const presets::PresetMap& old_presets,
                                                         const std::filesystem::path& root) {
  std::set<record::Uuid> changed;
  for (const auto& moved : report.reparented) {
    if (auto* p = find_user(user, moved.user_preset_id)) {
      p->inherits_id = moved.new_parent_id;
      changed.insert(p->id);
    }
  }
  for (const auto& orphan : report.orphaned) {
    auto* p = find_user(user, orphan.user_preset_id);
    if (!p) continue;
    record::SettingValues resolved = resolve_chain_values(old_presets, orphan.former_parent_id);
    for (const auto& [key, value] : p->values) resolved[key] = value;
    p->archived_resolved = std::move(resolved);
    changed.insert(p->id);
  }
  return save(user, changed, root);
}

}  // namespace profile::bundle::reconcile
