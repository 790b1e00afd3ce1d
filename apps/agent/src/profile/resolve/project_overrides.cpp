/*
 * Lays a list of setting changes over a resolved configuration. Each write is matched to exactly
 * one catalog definition, its value is checked, its scope picks the maps it reaches, and
 * apply_override_value changes each of them. When all writes are in, the filament values are
 * carried over to the extruders. The work is done in place, so a refusal part way leaves the
 * earlier writes in and skips that last step.
 */
#include "profile/resolve/project_overrides.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "profile/settings/values.hpp"

namespace profile::resolve {

std::expected<void, std::string> apply_override_value(const requests::Write& write,
                                                      const settings::SettingDef& def,
                                                      ResolvedMap& map) {
  auto it = map.find(write.key);
  if (it == map.end()) return std::unexpected("unresolved setting: " + write.key);
  const auto level = it->second.lock_level;
  if (level == record::LockLevel::CalibrationOnly || level == record::LockLevel::FullyLocked) {
    return std::unexpected("locked setting: " + write.key);
  }
  ResolvedValue entry;
  entry.value = write.value;
  entry.source = record::SourceLayer::AiSuggestion;
  // The value no longer comes from a preset, so the old preset id must not stay with it.
  entry.layer_preset_id.reset();
  entry.layer_suggestion_id = it->second.layer_suggestion_id;
  entry.lock_level = level;
  entry.linkage_warning = it->second.linkage_warning;
  // Must come before the move below, which empties the entry.
  if (def.libslic3r_key) map.insert_or_assign(*def.libslic3r_key, entry);
  it->second = std::move(entry);
  return {};
}

std::expected<void, std::string> apply_project_overrides(ResolvedConfig& config,
                                                         const active_set::ActiveSet& set,
                                                         const settings::SettingsSchema& catalog,
                                                         const record::Value& params) {
  // Parameters that are no object, or lack the key, succeed without a change; a null under the key
  // is present and fails to read.
  if (!params.is_object()) return {};
  auto found = params.find("project_overrides");
  if (found == params.end()) return {};
  auto writes =
      record::from_value<record::AtMost<requests::Write, requests::kMaxProjectOverrides>>(*found);
  if (!writes) return std::unexpected(writes.error().text());

  for (const auto& write : *writes) {
    const settings::SettingDef* def = nullptr;
    std::size_t candidates = 0;
    for (const auto& d : catalog.defs) {
      // The search runs on after the first match, because the count tells an unknown key from one
      // that needs its scope named.
      if (d.key != write.key || (write.scope && d.scope != *write.scope)) continue;
      if (!def) def = &d;
      ++candidates;
    }
    if (candidates == 0)
      return std::unexpected("unknown project setting: " + base::excerpt(write.key));
    if (candidates > 1) {
      return std::unexpected("setting " + base::excerpt(write.key) +
                             " lives in several scopes: name one");
    }
    if (def->physical_only) return std::unexpected("physical-only setting: " + write.key);
    if (auto valid = settings::validate_setting_value(*def, write.value); !valid) {
      return std::unexpected(valid.error().text());
    }

    std::vector<ResolvedMap*> targets;
    switch (def->scope) {
      case record::SettingScope::Process: targets.push_back(&config.process); break;
      case record::SettingScope::Machine: targets.push_back(&config.machine); break;
      case record::SettingScope::Filament:
      case record::SettingScope::Extruder: {
        auto& maps =
            def->scope == record::SettingScope::Filament ? config.filaments : config.extruders;
        const std::uint32_t head = write.slot_idx.value_or(0);
        // A head may feed several spools, and maps are kept by spool position: with spools 0 and 1
        // on head 0, both maps become targets.
        for (std::size_t pos = 0; pos < set.spools.size(); ++pos) {
          if (set.spools[pos].head_idx != head) continue;
          if (pos >= maps.size()) return std::unexpected("missing head " + std::to_string(head));
          targets.push_back(&maps[pos]);
        }
        if (targets.empty()) return std::unexpected("no spool for head " + std::to_string(head));
        break;
      }
    }
    for (auto* map : targets) {
      // A refusal at the second map leaves the first one changed.
      if (auto r = apply_override_value(write, *def, *map); !r) return r;
    }
  }
  // Runs after the last write, so the extruders take over the filament values as the whole list
  // leaves them.
  apply_cross_scope_overrides(config.extruders, config.filaments, catalog);
  return {};
}

}  // namespace profile::resolve
