#pragma once
// The shipped presets recorded as the vendor's first installed bundle: one committed `bundles`
// row with source 'embedded' and the content hash of the shipped machine, process and filament
// files. Written once; later openings find the row and do nothing.
#include <expected>
#include <filesystem>

#include "core/sqlite.hpp"
#include "profile/bundle/error.hpp"

namespace profile::bundle::bootstrap {

inline constexpr std::string_view kShippedVendor = "vantrel";
inline constexpr std::string_view kShippedVersion = "seed-2026.10";

// True when it wrote the row, false when there was nothing to do.
std::expected<bool, BundleError> seed_embedded_bundle(const std::filesystem::path& profile_root,
                                                      db::Connection& conn);

}  // namespace profile::bundle::bootstrap
