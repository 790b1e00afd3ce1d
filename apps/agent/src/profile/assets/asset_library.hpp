#pragma once
// The user's view of every bed asset file the store holds, named by a preset or not: copies of
// one kind with the same bytes fold into one group, which tells the presets that use it. Groups
// used by a live preset come first, then the newest.
#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile/assets/assets.hpp"
#include "record/datetime.hpp"

namespace profile::assets::asset_library {

struct AssetCopy {
  std::string asset_id;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<record::DateTime> modified;
  std::optional<record::Uuid> folder_preset;
  record::PresetAssetKind kind = record::PresetAssetKind::BedModelStl;
  std::string content_hash;  // filled by scan_with_hashes
};

struct LibraryPresetRef {
  record::Uuid id;
  std::optional<std::string> display_name;  // none: not in the census
  bool deleted = false;                     // soft-deleted, or not in the census
  static const record::Shape& record_shape();
};

struct LibraryGroup {
  record::PresetAssetKind kind = record::PresetAssetKind::BedModelStl;
  std::string path;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::optional<record::DateTime> modified_at;
  std::vector<std::string> asset_ids;
  std::vector<LibraryPresetRef> presets;
  static const record::Shape& record_shape();
};

// (kind, own value text) -> the presets naming it.
using ReferenceIndex =
    std::map<std::pair<record::PresetAssetKind, std::string>, std::vector<record::Uuid>>;

std::expected<std::vector<AssetCopy>, ProfileError> scan_asset_files(
    const std::filesystem::path& presets);
std::expected<std::vector<AssetCopy>, ProfileError> scan_with_hashes(
    const std::filesystem::path& presets);
ReferenceIndex reference_index(const presets::PresetMap& census);
std::vector<record::Uuid> referencing_presets(const ReferenceIndex& index, const AssetCopy& copy);
LibraryGroup make_group(const std::vector<const AssetCopy*>& copies, const ReferenceIndex& index,
                        const presets::PresetMap& census);
// True when `a` goes before `b`.
bool compare_groups(const LibraryGroup& a, const LibraryGroup& b);
std::vector<LibraryGroup> build_library(const std::vector<AssetCopy>& copies,
                                        const presets::PresetMap& census);

}  // namespace profile::assets::asset_library
