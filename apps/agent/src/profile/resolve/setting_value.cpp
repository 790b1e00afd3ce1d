/*
 * Finds one key's value by trying the layers in turn and returning at the first hit, so the order
 * of the blocks is the precedence. The preset chain is walked twice, once for user presets and
 * once for system presets, because other layers rank between the two. An error from the chain ends
 * the lookup at once instead of falling through to a lower layer. The full and the light
 * resolution share the helpers but check the key against the catalog at different points.
 */
#include "profile/resolve/setting_value.hpp"

#include "profile/presets/lineage.hpp"

namespace profile::resolve {
namespace {

using record::SourceLayer;

// The lock is worked out from the selected preset, not from the one that supplied the value, so a
// lock set between the two counts. With no preset there is no chain to hold a lock.
std::expected<record::LockLevel, ProfileError> lock_of(const std::optional<record::Uuid>& preset,
                                                       const presets::PresetMap& presets,
                                                       std::string_view key) {
  if (!preset) return record::LockLevel::Open;
  return presets::effective_lock_level(presets, *preset, key);
}

// Callers that leave out the trailing arguments get no preset, no suggestion and an Open lock,
// which the light resolution relies on.
ResolvedValue entry(record::SettingValue value, SourceLayer source,
                    std::optional<record::Uuid> preset_id = std::nullopt,
                    std::optional<std::string> suggestion_id = std::nullopt,
                    record::LockLevel lock = record::LockLevel::Open) {
  ResolvedValue v;
  v.value = std::move(value);
  v.source = source;
  v.layer_preset_id = preset_id;
  v.layer_suggestion_id = std::move(suggestion_id);
  v.lock_level = lock;
  v.linkage_warning = false;
  return v;
}

}  // namespace

// The result points into the overlay and is null when the scope or the key is missing; it must not
// be kept past a change to that entry.
const OverlayEntry* overlay_lookup(const AiOverlay& overlay, record::SettingScope scope,
                                   std::string_view key) {
  auto s = overlay.find(scope);
  if (s == overlay.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

bool is_physical_calibration_key(const settings::SettingDef& def) {
  // This must come first, since either condition below could let the key through.
  if (def.key == "extruder_offset") return false;
  return def.physical_only || def.scope == record::SettingScope::Extruder;
}

// Compares the key alone, not the scope, and takes the first match. The pointer is into the
// catalog's list, so the catalog must outlive it.
const settings::SettingDef* find_def(const settings::SettingsSchema& catalog,
                                     std::string_view key) {
  for (const auto& d : catalog.defs) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

std::expected<ResolvedValue, ProfileError> resolve_key(
    record::SettingScope scope, const std::optional<record::Uuid>& preset,
    std::optional<std::uint32_t> slot, std::string_view key, const presets::PresetMap& presets,
    const AiOverlay& overlay, const settings::SettingsSchema& catalog,
    const std::vector<CalibrationValue>* calibration) {
  // Checked before any layer, so a key the catalog does not know fails even if a preset or the
  // overlay holds a value for it.
  const settings::SettingDef* def = find_def(catalog, key);
  if (!def) return std::unexpected(ProfileError::invalid_key(key));

  if (preset) {
    auto user = presets::resolve_value(presets, *preset, key, record::PresetSource::User);
    if (!user) return std::unexpected(user.error());
    // Two levels of result: the outer one tells failure, handled above, and the inner one tells
    // whether any user preset in the chain sets the key.
    if (*user) {
      auto lock = lock_of(preset, presets, key);
      if (!lock) return std::unexpected(lock.error());
      return entry((*user)->value, SourceLayer::User, (*user)->preset_id, std::nullopt, *lock);
    }
  }
  if (const auto* o = overlay_lookup(overlay, scope, key)) {
    // A suggestion does not bypass the lock: its value is returned together with the selected
    // preset's lock level, and acting on that is left to the caller.
    auto lock = lock_of(preset, presets, key);
    if (!lock) return std::unexpected(lock.error());
    return entry(o->value, SourceLayer::AiSuggestion, std::nullopt, o->suggestion_id, *lock);
  }
  if (calibration && is_physical_calibration_key(*def)) {
    for (const auto& row : *calibration) {
      if (row.key != key) continue;
      // The sign is tested before the cast, because a negative index such as -2 would turn into a
      // huge unsigned slot. Without a slot, just the -1 rows can fit. The first fitting row wins,
      // so the order of the rows matters.
      const bool fits = row.slot_idx == -1 || (slot && row.slot_idx >= 0 &&
                                               static_cast<std::uint32_t>(row.slot_idx) == *slot);
      if (!fits) continue;
      auto lock = lock_of(preset, presets, key);
      if (!lock) return std::unexpected(lock.error());
      return entry(row.value, SourceLayer::PhysicalCalibration, std::nullopt, std::nullopt, *lock);
    }
  }
  if (preset) {
    auto vendor = presets::resolve_value(presets, *preset, key, record::PresetSource::System);
    if (!vendor) return std::unexpected(vendor.error());
    if (*vendor) {
      auto lock = lock_of(preset, presets, key);
      if (!lock) return std::unexpected(lock.error());
      return entry((*vendor)->value, SourceLayer::VendorBase, (*vendor)->preset_id, std::nullopt,
                   *lock);
    }
  }
  return entry(def->default_value, SourceLayer::LibslicrDefault);
}

std::expected<ResolvedValue, ProfileError> resolve_key_for_selection(
    record::SettingScope scope, const PresetSelection& selection, std::string_view key,
    const presets::PresetMap& presets, const AiOverlay& overlay,
    const settings::SettingsSchema& catalog) {
  std::optional<record::Uuid> preset;
  switch (scope) {
    case record::SettingScope::Process: preset = selection.process_preset_id; break;
    case record::SettingScope::Filament: preset = selection.filament_preset_id; break;
    case record::SettingScope::Machine: preset = selection.machine_preset_id; break;
    // A selection has no extruder preset, so this scope can be answered by the overlay or the
    // catalog default alone.
    case record::SettingScope::Extruder: break;
  }
  if (preset) {
    auto user = presets::resolve_value(presets, *preset, key, record::PresetSource::User);
    if (!user) return std::unexpected(user.error());
    if (*user) return entry((*user)->value, SourceLayer::User, (*user)->preset_id);
  }
  if (const auto* o = overlay_lookup(overlay, scope, key)) {
    return entry(o->value, SourceLayer::AiSuggestion, std::nullopt, o->suggestion_id);
  }
  if (preset) {
    auto vendor = presets::resolve_value(presets, *preset, key, record::PresetSource::System);
    if (!vendor) return std::unexpected(vendor.error());
    if (*vendor) return entry((*vendor)->value, SourceLayer::VendorBase, (*vendor)->preset_id);
  }
  // The catalog is consulted last here, so an unknown key is an error only when no preset or
  // overlay entry has supplied a value.
  const settings::SettingDef* def = find_def(catalog, key);
  if (!def) return std::unexpected(ProfileError::invalid_key(key));
  return entry(def->default_value, SourceLayer::LibslicrDefault);
}

ResolvedValue resolve_setting_value(std::string_view key, const ResolvedValue& own,
                                    const ResolvedValue* candidate,
                                    const settings::SettingsSchema& catalog) {
  for (const auto& d : catalog.defs) {
    if (d.cross_scope_override_of && d.cross_scope_override_of->key == key) {
      // The candidate is returned whole, so the result keeps the candidate's source and preset id.
      // For example, a User candidate of 1.5 replaces a default own value and reports User. The
      // first definition that targets the key settles the matter.
      if (candidate && candidate->source != SourceLayer::LibslicrDefault) return *candidate;
      return own;
    }
  }
  return own;
}

}  // namespace profile::resolve
