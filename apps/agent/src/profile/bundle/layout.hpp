#pragma once
// Where bundles live in the profile root, and the commit that swaps a new user folder and
// settings catalog in through a pivot folder. Callers hold the apply lock; nothing here locks.
//
//   system/<vendor>/{index.json,machine,process,filament,extruder}   applied system presets
//   user/<kind>/<id>.json                                             user presets
//   settings_schema.json                                              installed catalog
//   pivot.<stamp>/{user-new,user-old}                                 a commit's swap (transient)
//   .staging/<vendor>/<version>/                                      a staged bundle
//   snapshots/<stamp>[.pre_rollback|.partial]/                        snapshots
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/bundle/error.hpp"
#include "record/datetime.hpp"
#include "requests/bundle_params.hpp"

namespace profile::bundle::layout {

// What any one file of the profile root may hold when read back: a catalog or a bundle's whole
// content at most (the archive's decompressed cap).
inline constexpr std::uint64_t kFileReadLimit = 64ull << 20;

// A file of the profile root read whole, at most `limit` bytes; Io with the path and the reader's
// text when it does not read.
std::expected<std::string, BundleError> read_file(const std::filesystem::path& path,
                                                  std::uint64_t limit = kFileReadLimit);

// `bytes` written to `path` through base's atomic writer; Io with the writer's text when it fails.
std::expected<void, BundleError> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// A vendor id or version used as a folder name: one plain path segment of safe characters.
bool is_safe_segment(std::string_view name);

// "2025-03-07T14-05-09.412+00-00": the row time text with ':' replaced, sortable by bytes.
std::string stamp(const record::DateTime& t);

std::filesystem::path staging_dir(const std::filesystem::path& root, std::string_view vendor_id,
                                  std::string_view version);

// Empty when there is no index.json; Io with the reader's text when it does not read.
std::expected<requests::IndexMeta, BundleError> read_bundle_index(
    const std::filesystem::path& folder);

// Copies index.json and the machine, process and filament preset files of a staging folder into
// the vendor folder.
std::expected<void, BundleError> install_vendor_files(const std::filesystem::path& staging,
                                                      const std::filesystem::path& vendor);

// Empties system/<vendor> for a new bundle, keeping its `extruder` folder, which no bundle
// carries.
std::expected<void, BundleError> reset_vendor_folder(const std::filesystem::path& vendor);

using UserFiles = std::vector<std::pair<std::string, std::string>>;  // "kind/name", bytes

std::expected<UserFiles, BundleError> collect_user_files(const std::filesystem::path& user);

// Builds user.next, swaps it in through pivot.<stamp> and installs the catalog.
std::expected<void, BundleError> commit_user_pivot(const std::filesystem::path& root,
                                                   const UserFiles& files,
                                                   std::string_view catalog);

// Io from a filesystem error code, with the path it concerns.
BundleError io_error(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace profile::bundle::layout
