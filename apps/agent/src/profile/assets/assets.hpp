#pragma once
// Bed pictures of machine presets: a 3D model of the bed (STL) and a flat overlay (SVG). A
// preset names its picture by a short asset id under one of two setting keys; the file is a
// copy kept under the presets folder:
//
//   assets/presets/<preset uuid>/<bed-model|bed-overlay>/<asset id>.<stl|svg>
//
// Copying or detaching a preset copies the id but not the file, so a search that misses the
// owner's folder walks the other preset folders. These functions take no lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/error.hpp"
#include "profile/presets/inheritance.hpp"
#include "record/enums.hpp"
#include "record/record.hpp"

namespace profile::assets {

using record::PresetAssetKind;

std::string_view kind_key(PresetAssetKind kind);         // "bed_visual_model_asset", ...
std::string_view kind_folder(PresetAssetKind kind);      // "bed-model", "bed-overlay"
std::string_view kind_extension(PresetAssetKind kind);   // "stl", "svg"
std::string_view kind_mime(PresetAssetKind kind);        // "model/stl", "image/svg+xml"
std::string_view kind_debug_name(PresetAssetKind kind);  // "BedModelStl", "BedOverlaySvg"
inline constexpr PresetAssetKind kKinds[] = {PresetAssetKind::BedModelStl,
                                             PresetAssetKind::BedOverlaySvg};

// 1 to 64 ASCII letters or digits.
bool is_asset_id(std::string_view id);

struct PresetRef {
  record::Uuid id;
  std::string display_name;
  static const record::Shape& record_shape();
};

struct BedAssetInfo {
  std::string asset_id;
  PresetAssetKind kind = PresetAssetKind::BedModelStl;
  std::string path;  // found, or where it is expected
  bool exists = false;
  std::string mime;
  std::string filename;                     // last component of path; empty when it is not UTF-8
  std::optional<PresetRef> inherited_from;  // the ancestor whose value named it
  static const record::Shape& record_shape();
};

// The bed_model / bed_overlay pair of a machine preset.
struct BedVisualAssets {
  std::optional<BedAssetInfo> bed_model;
  std::optional<BedAssetInfo> bed_overlay;
  static const record::Shape& record_shape();
};

std::filesystem::path assets_root(const std::filesystem::path& presets);
std::filesystem::path asset_file_path(const std::filesystem::path& presets,
                                      const record::Uuid& preset, PresetAssetKind kind,
                                      std::string_view asset_id);
// The hint's folder first, then every preset folder in listing order; unreadable entries are
// passed over.
std::optional<std::filesystem::path> find_asset_file(const std::filesystem::path& presets,
                                                     const std::optional<record::Uuid>& hint,
                                                     PresetAssetKind kind,
                                                     std::string_view asset_id);
BedAssetInfo asset_info(std::string asset_id, PresetAssetKind kind,
                        const std::filesystem::path& path, std::optional<PresetRef> inherited_from);
// Copies the source into the preset's folder under a new lower-case ULID (a file of that name
// would be overwritten). The extension must be the kind's, in any case.
std::expected<BedAssetInfo, ProfileError> copy_asset_in(const std::filesystem::path& presets,
                                                        const record::Uuid& preset,
                                                        PresetAssetKind kind,
                                                        const std::filesystem::path& source);
// The preset's own non-empty text value of the kind's key; no inheritance, no id test.
std::optional<std::string> own_asset_id(const requests::Preset& preset, PresetAssetKind kind);
// The kind's asset of a preset, its id taken along the inherits chain (any source). A broken
// chain falls back to the own value; a malformed id is logged and gives none.
std::optional<BedAssetInfo> resolve_bed_asset(const std::filesystem::path& presets,
                                              const presets::PresetMap& presets_map,
                                              const requests::Preset& preset, PresetAssetKind kind);

// The folder's entries; none when it is not a directory (a missing one included); Io when it
// cannot be listed or an entry cannot be read.
std::expected<std::vector<std::filesystem::directory_entry>, ProfileError> list_dir_entries(
    const std::filesystem::path& folder);

// SHA-256 of the whole file, 64 lower-case hex characters, or the file system error.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace profile::assets
