/*
 * Ties a preset's bed picture setting to a file on disk, in both directions. copy_asset_in brings
 * a file in under a fresh id and reports it, but does not touch the preset: storing the id as a
 * value is left to the caller. resolve_bed_asset goes the other way, taking the id along the
 * inherits chain, testing its form, looking for the file and describing the result through
 * asset_info. Both build paths from the same kind_ functions, so folder names and extensions agree
 * between writing and searching. Nothing is cached, so each call reads the disk anew.
 */
#include "profile/assets/assets.hpp"

#include <algorithm>
#include <cctype>

#include "base/atomic_file.hpp"
#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "endpoint/build_info.hpp"
#include "profile/presets/lineage.hpp"

namespace profile::assets {
namespace {

namespace fs = std::filesystem;
using record::field;

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

std::string lower_ascii(std::string text) {
  // The unsigned char parameter matters: passing tolower a negative char, as bytes above 127 can
  // be, is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Follows symbolic links. The error_code form does not throw for a file system error, so a path
// that cannot be examined reads as "not a file".
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& PresetRef::record_shape() {
  using R = PresetRef;
  static const auto shape = record::Shape::record<R>(
      "PresetRef", {field("id", &R::id), field("display_name", &R::display_name)});
  return shape;
}

const record::Shape& BedAssetInfo::record_shape() {
  using R = BedAssetInfo;
  static const auto shape = record::Shape::record<R>(
      "BedAssetInfo",
      {field("asset_id", &R::asset_id), field("kind", &R::kind), field("path", &R::path),
       field("exists", &R::exists), field("mime", &R::mime), field("filename", &R::filename),
       field("inherited_from", &R::inherited_from)});
  return shape;
}

const record::Shape& BedVisualAssets::record_shape() {
  using R = BedVisualAssets;
  static const auto shape = record::Shape::record<R>(
      "BedVisualAssets",
      {field("bed_model", &R::bed_model), field("bed_overlay", &R::bed_overlay)});
  return shape;
}
// clang-format on

std::string_view kind_key(PresetAssetKind kind) {
  // Each of the five kind_ functions tests for BedModelStl and takes anything else as the overlay.
  // A third kind would silently get the overlay's strings until all five, and kKinds, are
  // extended.
  return kind == PresetAssetKind::BedModelStl ? "bed_visual_model_asset"
                                              : "bed_visual_overlay_asset";
}
std::string_view kind_folder(PresetAssetKind kind) {
  return kind == PresetAssetKind::BedModelStl ? "bed-model" : "bed-overlay";
}
std::string_view kind_extension(PresetAssetKind kind) {
  return kind == PresetAssetKind::BedModelStl ? "stl" : "svg";
}
std::string_view kind_mime(PresetAssetKind kind) {
  return kind == PresetAssetKind::BedModelStl ? "model/stl" : "image/svg+xml";
}
std::string_view kind_debug_name(PresetAssetKind kind) {
  return kind == PresetAssetKind::BedModelStl ? "BedModelStl" : "BedOverlaySvg";
}

bool is_asset_id(std::string_view id) {
  // Ids become file names, so this test also keeps separators and dots out of the paths built from
  // them. The explicit ranges do not depend on the locale, as isalnum would. A 26-character ULID
  // passes; 65 letters do not.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

fs::path assets_root(const fs::path& presets) { return presets / "assets" / "presets"; }

// Joins the id as given, without testing it, so the caller must have done so: copy_asset_in makes
// its own id, and resolve_bed_asset and find_asset_file call is_asset_id first.
fs::path asset_file_path(const fs::path& presets, const record::Uuid& preset, PresetAssetKind kind,
                         std::string_view asset_id) {
  return assets_root(presets) / preset.to_string() / kind_folder(kind) /
         (std::string(asset_id) + "." + std::string(kind_extension(kind)));
}

std::optional<fs::path> find_asset_file(const fs::path& presets,
                                        const std::optional<record::Uuid>& hint,
                                        PresetAssetKind kind, std::string_view asset_id) {
  if (!is_asset_id(asset_id)) return std::nullopt;
  // The hinted folder is the likely place and costs a single check; the walk below is for ids that
  // were copied to a preset without their file.
  if (hint) {
    auto p = asset_file_path(presets, *hint, kind, asset_id);
    if (is_regular(p)) return p;
  }
  const std::string name = std::string(asset_id) + "." + std::string(kind_extension(kind));
  std::error_code ec;
  // The walk takes folders of any name, not just UUIDs. A missing or unreadable root means the
  // file is not found, not an error.
  fs::directory_iterator it(assets_root(presets), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto candidate = it->path() / kind_folder(kind) / name;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

BedAssetInfo asset_info(std::string asset_id, PresetAssetKind kind, const fs::path& path,
                        std::optional<PresetRef> inherited_from) {
  BedAssetInfo info;
  info.asset_id = std::move(asset_id);
  info.kind = kind;
  info.path = path_text(path);
  // True only for the moment of the call; the path may well be one where a file is merely
  // expected.
  info.exists = is_regular(path);
  info.mime = std::string(kind_mime(kind));
  const std::string name = path.filename().native();
  // Left empty instead of altered, so a filename that is present is the exact name on disk.
  if (base::is_valid_utf8(name)) info.filename = name;
  info.inherited_from = std::move(inherited_from);
  return info;
}

std::expected<BedAssetInfo, ProfileError> copy_asset_in(const fs::path& presets,
                                                        const record::Uuid& preset,
                                                        PresetAssetKind kind,
                                                        const fs::path& source) {
  const std::string ext = source.extension().native();
  // For "Bed.STL" the extension is ".STL", which becomes "stl". The empty test is needed because
  // substr(1) on an empty string throws.
  const std::string got = ext.empty() ? std::string() : lower_ascii(ext.substr(1));
  if (got != kind_extension(kind)) {
    return std::unexpected(ProfileError::invalid_filename(
        "expected ." + std::string(kind_extension(kind)) + " for " +
        std::string(kind_debug_name(kind)) + ", got " + path_text(source)));
  }
  // Tested after the extension, so a missing file with the wrong extension is reported for its
  // extension.
  if (!is_regular(source)) {
    return std::unexpected(
        ProfileError::other("asset source path is not a file: " + path_text(source)));
  }
  // A new id for each import means that replacing a picture writes a second file beside the old
  // one, which other presets may still name. Lower case is only a convention here: is_asset_id
  // takes both.
  const std::string id = lower_ascii(base::new_ulid());
  const auto dest = asset_file_path(presets, preset, kind, id);
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        ProfileError::io("creating " + path_text(dest.parent_path()) + ": " + ec.message()));
  }
  // The source is the caller's: opened so that a FIFO or a device swapped in cannot hold the
  // copy, and written like every file of the agent, whole or not at all. A bed model can be
  // large, so it is copied a piece at a time.
  try {
    const auto file = base::CallerFile::open(source);
    constexpr std::size_t kPiece = 1 << 20;
    std::uint64_t offset = 0;
    std::string piece;
    // piece lives outside the lambda because the returned view points into it and must outlast the
    // call. offset grows by what was really read, so a short read leaves no gap: full reads of a
    // 2.5 MiB file move it to 1, 2 and then 2.5 MiB.
    base::write_file_atomic_pieces(dest, [&]() -> std::string_view {
      piece = file.read_at(offset, kPiece);
      offset += piece.size();
      return piece;
    });
  } catch (const base::CallerFileError& e) {
    // Caught on its own so that the message carries the text of its error code; other standard
    // exceptions are reported below with their whole chain. Either way the caller gets an Io error
    // as a value, not an exception.
    return std::unexpected(ProfileError::io("copying " + path_text(source) + " to " +
                                            path_text(dest) + ": " + e.code().message()));
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::io("copying " + path_text(source) + " to " +
                                            path_text(dest) + ": " + base::chain_text(e)));
  }
  return asset_info(id, kind, dest, std::nullopt);
}

// An empty text counts as no asset, the same as a missing key or a value of another type.
std::optional<std::string> own_asset_id(const requests::Preset& preset, PresetAssetKind kind) {
  auto it = preset.values.find(std::string(kind_key(kind)));
  if (it == preset.values.end() || !it->second.is_text()) return std::nullopt;
  const auto& text = std::get<std::string>(it->second.v);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<BedAssetInfo> resolve_bed_asset(const fs::path& presets,
                                              const presets::PresetMap& presets_map,
                                              const requests::Preset& preset,
                                              PresetAssetKind kind) {
  const std::string key(kind_key(kind));
  std::optional<record::SettingValue> value;
  // The preset whose value is used: the preset itself unless the chain finds the value in an
  // ancestor. It decides both which folder is searched first and whether inherited_from is set.
  record::Uuid holder = preset.id;
  // The result has two layers: an error means that the chain is broken, while an empty optional
  // means that the chain is sound but gives no value.
  auto found = presets::resolve_value(presets_map, preset.id, key, std::nullopt);
  if (found) {
    if (*found) {
      value = (*found)->value;
      holder = (*found)->preset_id;
    }
  } else {
    base::log::warn("bed asset: broken inherits chain, own value only",
                    {{"error", found.error().text()}, {"preset_id", preset.id.to_string()}});
    if (auto it = preset.values.find(key); it != preset.values.end()) value = it->second;
  }
  if (!value || !value->is_text()) return std::nullopt;
  const auto& id = std::get<std::string>(value->v);
  // Returns before the form test, so an empty value gives no asset without logging a warning.
  if (id.empty()) return std::nullopt;
  if (!is_asset_id(id)) {
    base::log::warn("bed asset: malformed asset id ignored",
                    {{"preset_id", holder.to_string()}, {"asset_id", id}});
    return std::nullopt;
  }
  std::optional<PresetRef> inherited_from;
  // An inherited value whose holder is not in the map still resolves, but without saying where it
  // came from.
  if (holder != preset.id) {
    if (auto it = presets_map.find(holder); it != presets_map.end()) {
      inherited_from = PresetRef{holder, it->second.display_name};
    }
  }
  // The holder is the hint, not the asking preset, because an import puts the file in the folder
  // of the preset it was made for.
  auto path = find_asset_file(presets, holder, kind, id);
  // A missing file is not a failure: the caller gets the path where it should be, with exists
  // false.
  return asset_info(id, kind, path ? *path : asset_file_path(presets, holder, kind, id),
                    std::move(inherited_from));
}

std::expected<std::vector<fs::directory_entry>, ProfileError> list_dir_entries(
    const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(ProfileError::io("listing " + path_text(folder) + ": " + ec.message()));
  }
  // The loop can end on an error as well as at the end of the folder, so ec is read again after
  // it. Unlike find_asset_file, which gives up quietly, a listing cut short is returned as an
  // error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  if (ec) {
    return std::unexpected(ProfileError::io("listing " + path_text(folder) + ": " + ec.message()));
  }
  return out;
}

std::expected<std::string, std::error_code> sha256_file_hex(const fs::path& path) {
  return endpoint::sha256_file_hex(path);
}

}  // namespace profile::assets
