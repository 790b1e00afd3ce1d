#pragma once
// Per-key resolution: a setting's effective value and the layer it came from. Layers, first
// match wins: the user's own presets along the chain, the AI overlay, the printer's measured
// calibration, the vendor's system presets, the catalog default.
//
// Pure functions over copies (or data held under the store's locks); no locking here.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/error.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/resolve/records.hpp"
#include "profile/settings/settings_schema.hpp"

namespace profile::resolve {

struct OverlayEntry {
  record::SettingValue value;
  std::string suggestion_id;
};
// The AI overlay of accepted suggestions, by scope and key.
using AiOverlay = std::map<record::SettingScope, std::map<std::string, OverlayEntry, std::less<>>>;

const OverlayEntry* overlay_lookup(const AiOverlay& overlay, record::SettingScope scope,
                                   std::string_view key);

// A measured value of one printer; slot -1 stands for every slot.
struct CalibrationValue {
  std::string key;
  std::int32_t slot_idx = -1;
  record::SettingValue value;
};

struct PresetSelection {
  std::optional<record::Uuid> machine_preset_id{};
  std::optional<record::Uuid> process_preset_id;
  std::optional<record::Uuid> filament_preset_id{};
};

// Physical-only keys and Extruder-scoped keys take measured values; extruder_offset never does.
bool is_physical_calibration_key(const settings::SettingDef& def);

const settings::SettingDef* find_def(const settings::SettingsSchema& catalog, std::string_view key);

// The full resolution used for slicing: lock levels of the given preset, calibration rows when
// given (`slot`: the head's slot for extruder keys, the spool for filament keys).
std::expected<ResolvedValue, ProfileError> resolve_key(
    record::SettingScope scope, const std::optional<record::Uuid>& preset,
    std::optional<std::uint32_t> slot, std::string_view key, const presets::PresetMap& presets,
    const AiOverlay& overlay, const settings::SettingsSchema& catalog,
    const std::vector<CalibrationValue>* calibration);

// The light resolution of a preset selection: no calibration, every lock level Open.
std::expected<ResolvedValue, ProfileError> resolve_key_for_selection(
    record::SettingScope scope, const PresetSelection& selection, std::string_view key,
    const presets::PresetMap& presets, const AiOverlay& overlay,
    const settings::SettingsSchema& catalog);

// A direct cross-scope override: the candidate (the source key's entry) wins over own when some
// definition targets `key` and the candidate came from anything but the catalog default.
ResolvedValue resolve_setting_value(std::string_view key, const ResolvedValue& own,
                                    const ResolvedValue* candidate,
                                    const settings::SettingsSchema& catalog);

}  // namespace profile::resolve
