#pragma once
// Previewing and applying a staged bundle. The apply installs the vendor's presets (and the
// settings catalog, through the pivot commit) and reconciles the user presets with them, writing
// its progress into the bundle row so that a crash is settled at the next start. A failure after
// the snapshot is settled at once instead: the snapshot is restored and the row marked failed,
// still under the apply lock, so the profile root is never left half-applied.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "profile/bundle/context.hpp"
#include "profile/bundle/error.hpp"
#include "profile/bundle/records.hpp"
#include "requests/bundle_params.hpp"
#include "requests/preset_params.hpp"

namespace profile::bundle::apply {

// The row of `bundle_id` while it is staged; "io: bundle <id> not in state staged" otherwise.
std::expected<BundleInstallRecord, BundleError> find_staged_bundle(db::SharedDb& db,
                                                                   std::string_view bundle_id);

// The presets of the machine, process and filament folders under `folder` (none when it is
// missing); files ending exactly in ".json", in name order per kind.
std::expected<std::vector<requests::Preset>, BundleError> load_presets_dir(
    const std::filesystem::path& folder);

// What applying the staged bundle would do to the user presets. Writes nothing, takes no lock.
std::expected<ReconcileReport, BundleError> preview_apply(BundleContext& ctx,
                                                          std::string_view bundle_id);

// Applies the staged bundle under the apply lock, with the preset store's writers held off and
// the store reloaded before the lock is let go; sends `applied` and returns the report.
std::expected<ReconcileReport, BundleError> apply_update(BundleContext& ctx,
                                                         const requests::ApplyInputs& inputs);

}  // namespace profile::bundle::apply
