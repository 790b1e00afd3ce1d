#pragma once
// Questions about a preset's line of descent that the store's writes and resolutions ask: who
// inherits from a preset, how an heir stands alone once its parent goes, where a key's value
// comes from, and which ids lie above a preset. All read a presets map and change nothing.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "profile/error.hpp"
#include "profile/presets/inheritance.hpp"
#include "record/setting_value.hpp"

namespace profile::presets {

// Every live preset other than `id` whose nearest live ancestor (soft-deleted ones passed over)
// is `id`, in ascending byte order of the UUID. A chain that breaks, repeats or runs past 16
// ancestors makes its preset no heir.
std::vector<record::Uuid> live_heirs(const PresetMap& presets, const record::Uuid& id);

// The heir H as it stands once its nearest live ancestor A is gone: A's own values under H's,
// the locks of every preset from H up to A merged (the stricter level wins), and A's parent as
// H's. Only builds the record.
std::expected<requests::Preset, ProfileError> detach_heirs(const PresetMap& presets,
                                                           const record::Uuid& heir,
                                                           const record::Uuid& ancestor);

struct ResolvedOwnValue {
  record::SettingValue value;
  record::Uuid preset_id;
};

// The nearest own value of `key` from `start` upward, skipping soft-deleted presets and, when a
// source is given, presets of the other source (their parents are still followed).
std::expected<std::optional<ResolvedOwnValue>, ProfileError> resolve_value(
    const PresetMap& presets, const record::Uuid& start, std::string_view key,
    std::optional<record::PresetSource> source);

// The ids above a preset, parent first, at most 16. A missing parent is listed and ends the
// walk; an id already listed ends it unlisted.
std::vector<record::Uuid> ancestor_ids(const PresetMap& presets, const record::Uuid& id);

}  // namespace profile::presets
