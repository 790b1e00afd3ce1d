#pragma once
// How a vendor's new system presets meet the user presets that inherit from them: which parents
// were superseded (the child moves to the new id), withdrawn (the child keeps the old chain's
// values as `archived_resolved`), or changed values the child inherits or overrides. Only user
// presets whose parent belongs to the applied vendor (among its old or new presets, or named by
// `supersedes`) take part: another vendor's presets are none of this bundle's business.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "profile/bundle/error.hpp"
#include "profile/bundle/records.hpp"
#include "profile/presets/inheritance.hpp"
#include "requests/bundle_params.hpp"

namespace profile::bundle::reconcile {

presets::PresetMap by_id(const std::vector<requests::Preset>& presets);

// The values along the parent chain from `start`, nearest first winning, at most 17 presets;
// the walk ends quietly at an unknown id, a repeated id or a preset without parent.
record::SettingValues resolve_chain_values(const presets::PresetMap& presets,
                                           const record::Uuid& start);

// Pure: entries in user preset order, and per preset in ascending byte order of the key.
ReconcileReport reconcile_user_presets(const presets::PresetMap& old_presets,
                                       const presets::PresetMap& new_presets,
                                       const std::vector<requests::Preset>& user,
                                       const requests::IndexMeta& info);

// Drops every kept override the user chose "take_vendor" for, and saves those presets.
std::expected<void, BundleError> apply_take_vendor_decisions(std::vector<requests::Preset>& user,
                                                             const ReconcileReport& report,
                                                             const requests::ApplyInputs& decisions,
                                                             const std::filesystem::path& root);

// Moves reparented presets to their new parent and gives orphaned ones the old chain's values
// (their own on top) as `archived_resolved`; saves them.
std::expected<void, BundleError> apply_reconcile_outcome(std::vector<requests::Preset>& user,
                                                         const ReconcileReport& report,
                                                         const presets::PresetMap& old_presets,
                                                         const std::filesystem::path& root);

}  // namespace profile::bundle::reconcile
