#pragma once
// Snapshots of the profile root's `system` and `user` folders (and whether and what
// settings_schema.json was), taken before an apply or a rollback. A snapshot is written under
// "<stamp>.partial" and renamed once complete, so whatever is listed or found is whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/bundle/error.hpp"
#include "requests/bundle_params.hpp"

namespace profile::bundle::snapshot {

std::expected<requests::BundleSnapshot, BundleError> create_snapshot(
    const std::filesystem::path& root, const std::filesystem::path& snapshots,
    const requests::SnapshotManifest& manifest);

// The tar (fixed metadata: time 1153704088, ids 0, modes 0755/0644) of a folder, zstd-compressed.
std::expected<void, BundleError> write_dir_archive(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// Replaces `target` by the archive's content. The archive is read, decompressed and checked whole
// first (relative regular files and folders only: no "..", absolute names or links), so a bad
// archive never costs the target its content.
std::expected<void, BundleError> restore_dir_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& target);

// Newest first; ".partial" folders never appear.
std::expected<std::vector<requests::BundleSnapshot>, BundleError> list_snapshots(
    const std::filesystem::path& root);

// The newest complete snapshot whose manifest names this vendor and version.
std::expected<std::optional<std::filesystem::path>, BundleError> find_snapshot_for_version(
    const std::filesystem::path& snapshots, std::string_view vendor_id,
    std::string_view bundle_version);

// Restores `system` and `user`; with `with_catalog`, also settings_schema.json as it was when the
// snapshot was taken (removing it when there was none). A rollback leaves the catalog alone.
std::expected<void, BundleError> restore_snapshot(const std::filesystem::path& root,
                                                  const std::filesystem::path& snapshot,
                                                  bool with_catalog);

// The presets of one vendor folder inside a snapshot's system.tar.zst, as (kind/name, bytes).
std::expected<std::vector<std::pair<std::string, std::string>>, BundleError> snapshot_vendor_files(
    const std::filesystem::path& archive, std::string_view vendor_id);

// Removes snapshots beyond the newest `keep_count` whose stamp is older than the cut-off; names
// that are no stamp are kept. Returns how many were removed.
std::expected<std::uint64_t, BundleError> purge_snapshots(const std::filesystem::path& root,
                                                          std::uint64_t keep_count,
                                                          std::uint64_t older_than_days);

// Whether `name` is a plain snapshot folder name that the listing shows.
bool is_listed_snapshot(const std::filesystem::path& root, std::string_view name);

void sync_dir(const std::filesystem::path& folder);

}  // namespace profile::bundle::snapshot
