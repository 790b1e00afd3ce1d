#pragma once
// Presets on disk: one JSON file per preset under the presets folder.
//
//   system/VENDOR/KIND/ID.json   system presets of one vendor (shipped and bundle presets)
//   user/KIND/ID.json            the user's presets
//   assets/presets, snapshots, suggestions
//
// KIND is machine, process, filament or extruder; ID the lower-case hyphenated id. A vendor id
// becomes a folder name, and it arrives from bundles and the cloud: one that is empty, "." or
// "..", or holds "/", "\" or NUL is refused with PathTraversal before any path is built.
// These functions hold no state and take no lock; the store's locks are the callers' business.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "profile/error.hpp"
#include "requests/preset_params.hpp"

namespace profile::presets {
using requests::Preset;
}

namespace profile::presets {

std::string_view kind_folder(record::PresetKind kind);

std::expected<void, ProfileError> check_vendor_id(std::string_view vendor_id);

// Makes the eight layout folders (existing ones are fine).
std::expected<void, ProfileError> create_layout(const std::filesystem::path& root);

std::expected<std::filesystem::path, ProfileError> preset_path(const std::filesystem::path& root,
                                                               record::PresetKind kind,
                                                               record::PresetSource source,
                                                               const record::Uuid& id,
                                                               std::string_view vendor_id);

// Writes the preset file through a temporary ID.<unique>.json.tmp beside it and a rename, so
// two writers never share a temporary file and a reader sees the old file or the new one.
std::expected<void, ProfileError> write_json_atomic(const std::filesystem::path& root,
                                                    const Preset& preset);

// Reads the presets of the tree: sources system then user, kinds in PresetKind order, entries in
// listing order; only files whose extension is exactly ".json". Vendor folders are entries that
// are directories themselves (lstat: symbolic links are passed over). A missing folder adds
// nothing; an unreadable or malformed file fails the whole scan (Io, Json naming the file).
std::expected<std::vector<Preset>, ProfileError> scan_preset_files(
    const std::filesystem::path& root, std::optional<record::PresetKind> kind,
    std::optional<record::PresetSource> source, bool include_deleted);

// A preset read from a file: Io or Json naming the path.
std::expected<Preset, ProfileError> read_preset_file(const std::filesystem::path& path);

}  // namespace profile::presets
