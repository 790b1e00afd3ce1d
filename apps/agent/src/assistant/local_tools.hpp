#pragma once
// The two tools the model calls without the slicer window: list_presets lists the stored
// presets, describe_settings explains settings of the catalog. Both read the agent's own data,
// answer at once and change nothing.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profile/error.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/store/store.hpp"
#include "record/enums.hpp"
#include "record/value.hpp"

namespace assistant::local_tools {

inline constexpr std::size_t kMaxDescribedSettings = 40;

// {"presets": [{id, name, source[, material_type | layer_height]}]}: live presets of the kind
// (every kind when none) by lower-cased display name, ties by id. Filament listings carry the
// effective "filament_type", process listings the effective "layer_height".
std::expected<record::Value, profile::ProfileError> list_presets(
    const profile::store::PresetStore& store, std::optional<record::PresetKind> kind);

// {"settings": [...]}: the requested keys (catalog key, else its libslic3r_key) in their
// order, then the definitions whose key, label or tooltip holds the search text (case
// ignored), each definition once, at most 40.
record::Value describe_settings(std::span<const profile::settings::SettingDef> defs,
                                std::span<const std::string> keys,
                                const std::optional<std::string>& query);

// The effective value of `key` for the preset along its inheritance chain in `presets`; an
// unreadable chain logs "preset chain unreadable" and gives nothing.
std::optional<record::SettingValue> log_preset_chain_unreadable(
    const profile::presets::PresetMap& presets, const requests::Preset& preset,
    std::string_view key);

}  // namespace assistant::local_tools
