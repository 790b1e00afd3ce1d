/*
 * Builds the asset library in stages: a folder walk makes an AssetCopy for each file whose name
 * and type are accepted, a second pass adds content hashes, and build_library folds the copies by
 * kind and hash into sorted groups. The census of presets comes in separately and is turned into a
 * reverse index from asset id to presets, so that a group can tell who names its files. Files may
 * disappear while the scan runs, so a missing file is skipped at each step, while other read
 * errors mostly fail the scan. No state is kept between calls.
 */
#include "profile/assets/asset_library.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/utf8.hpp"

namespace profile::assets::asset_library {
namespace {

namespace fs = std::filesystem;
using record::field;
using record::PresetAssetKind;

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

record::DateTime to_datetime(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
  // floor rounds down even before 1970, so the remainder is 0 to 999,999,999 and fits the unsigned
  // field. For -1.25 s it gives -2 s and 750,000,000 ns; a plain cast would give -1 s and a
  // negative remainder.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return record::DateTime::from_unix(secs.count(), static_cast<std::uint32_t>((ns - secs).count()));
}

ProfileError io_error(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return ProfileError::io(what + " " + path_text(p) + ": " + ec.message());
}

// Only the kind's own lower-case extension and a well-formed id; anything else is not ours.
std::optional<std::string> asset_id_of(const fs::path& file, PresetAssetKind kind) {
  const std::string name = file.filename().native();
  const std::string ext = "." + std::string(assets::kind_extension(kind));
  // "<=" also turns away a file named just ".stl", which would leave an empty id. "abc.stl" has 7
  // characters, less 4 for the extension, and gives "abc"; "a.b.stl" gives "a.b", which the id
  // test then refuses for its dot.
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return std::nullopt;
  }
  std::string id = name.substr(0, name.size() - ext.size());
  if (!assets::is_asset_id(id)) return std::nullopt;
  return id;
}

}  // namespace

const record::Shape& LibraryPresetRef::record_shape() {
  using R = LibraryPresetRef;
  // Built once, at the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const auto shape = record::Shape::record<R>(
      "LibraryPresetRef", {field("id", &R::id), field("display_name", &R::display_name),
                           field("deleted", &R::deleted)});
  return shape;
}

const record::Shape& LibraryGroup::record_shape() {
  using R = LibraryGroup;
  static const auto shape = record::Shape::record<R>(
      "LibraryGroup", {field("kind", &R::kind), field("path", &R::path), field("mime", &R::mime),
                       field("size_bytes", &R::size_bytes), field("modified_at", &R::modified_at),
                       field("asset_ids", &R::asset_ids), field("presets", &R::presets)});
  return shape;
}

// Leaves content_hash empty. One folder that cannot be listed fails the whole scan, so a caller
// does not take a partial list for the full one.
std::expected<std::vector<AssetCopy>, ProfileError> scan_asset_files(const fs::path& presets) {
  std::vector<AssetCopy> out;
  // A store with no assets folder yet gives an empty list here, and so an empty library instead of
  // an error.
  auto folders = assets::list_dir_entries(assets::assets_root(presets));
  if (!folders) return std::unexpected(folders.error());
  for (const auto& folder : *folders) {
    std::optional<record::Uuid> owner;
    // A folder whose name is not a UUID has no owner, but its files are still scanned.
    if (auto id = record::Uuid::parse(folder.path().filename().native())) owner = *id;
    for (auto kind : assets::kKinds) {
      auto files = assets::list_dir_entries(folder.path() / assets::kind_folder(kind));
      if (!files) return std::unexpected(files.error());
      for (const auto& file : *files) {
        auto id = asset_id_of(file.path(), kind);
        if (!id) continue;
        std::error_code ec;
        // The file may have been deleted since the listing, so a missing one is passed over here
        // and after the size and time reads below.
        auto st = fs::status(file.path(), ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return std::unexpected(io_error("reading", file.path(), ec));
        if (!fs::is_regular_file(st)) continue;
        AssetCopy copy;
        copy.asset_id = std::move(*id);
        copy.path = file.path();
        copy.size = fs::file_size(file.path(), ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return std::unexpected(io_error("reading", file.path(), ec));
        auto modified = fs::last_write_time(file.path(), ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        // An unreadable time is not worth failing the scan: the copy stays without a date and
        // ranks below dated ones.
        if (!ec) copy.modified = to_datetime(modified);
        copy.folder_preset = owner;
        copy.kind = kind;
        out.push_back(std::move(copy));
      }
    }
  }
  return out;
}

// Reads the content of each scanned file, so it costs far more than the scan alone. Files gone
// since the scan are dropped, which is why the result is a new vector.
std::expected<std::vector<AssetCopy>, ProfileError> scan_with_hashes(const fs::path& presets) {
  auto copies = scan_asset_files(presets);
  if (!copies) return copies;
  std::vector<AssetCopy> out;
  out.reserve(copies->size());
  for (auto& copy : *copies) {
    auto hash = assets::sha256_file_hex(copy.path);
    if (!hash && hash.error() == std::errc::no_such_file_or_directory) continue;
    if (!hash) return std::unexpected(io_error("hashing", copy.path, hash.error()));
    copy.content_hash = std::move(*hash);
    out.push_back(std::move(copy));
  }
  return out;
}

// Indexes own values only: a preset that inherits its asset is not listed under it. Soft-deleted
// presets are indexed too. Ids are not tested here, but a malformed one matches no scanned copy,
// since those passed is_asset_id.
ReferenceIndex reference_index(const presets::PresetMap& census) {
  ReferenceIndex index;
  for (const auto& [id, preset] : census) {
    for (auto kind : assets::kKinds) {
      if (auto own = assets::own_asset_id(preset, kind)) index[{kind, *own}].push_back(id);
    }
  }
  return index;
}

std::vector<record::Uuid> referencing_presets(const ReferenceIndex& index, const AssetCopy& copy) {
  auto it = index.find({copy.kind, copy.asset_id});
  return it == index.end() ? std::vector<record::Uuid>{} : it->second;
}

// The list must not be empty, because rep is dereferenced at the end; build_library makes a group
// only when it has a copy to put in it.
LibraryGroup make_group(const std::vector<const AssetCopy*>& copies, const ReferenceIndex& index,
                        const presets::PresetMap& census) {
  // Representative: named by a preset first, then the newest; a later copy wins a tie.
  const AssetCopy* rep = nullptr;
  std::pair<bool, std::optional<record::DateTime>> best;
  std::set<record::Uuid> ids;
  LibraryGroup group;
  for (const auto* copy : copies) {
    auto refs = referencing_presets(index, *copy);
    // Pairs compare the flag first, and an empty date is less than any date. So a named copy
    // without a date still beats an unnamed one from today.
    std::pair<bool, std::optional<record::DateTime>> rank{!refs.empty(), copy->modified};
    if (!rep || rank >= best) {
      rep = copy;
      best = rank;
    }
    // The owner of the folder is listed even when its own value names another asset; the set keeps
    // a preset that is both owner and referrer from appearing twice.
    if (copy->folder_preset) ids.insert(*copy->folder_preset);
    ids.insert(refs.begin(), refs.end());
    // The newest date of all copies, not the representative's. With a named copy from day 1 and an
    // unnamed one from day 5, path is the first copy's and modified_at is day 5.
    if (copy->modified && (!group.modified_at || *copy->modified > *group.modified_at)) {
      group.modified_at = copy->modified;
    }
    group.asset_ids.push_back(copy->asset_id);
  }
  std::sort(group.asset_ids.begin(), group.asset_ids.end());
  for (const auto& id : ids) {
    LibraryPresetRef ref{id, std::nullopt, true};
    if (auto it = census.find(id); it != census.end()) {
      ref.display_name = it->second.display_name;
      ref.deleted = it->second.deleted_at.has_value();
    }
    group.presets.push_back(std::move(ref));
  }
  // Live presets first, then named before unnamed, then by name. The id settles equal names, so
  // the order does not vary between calls.
  std::sort(group.presets.begin(), group.presets.end(),
            [](const LibraryPresetRef& a, const LibraryPresetRef& b) {
              if (a.deleted != b.deleted) return !a.deleted;
              if (a.display_name.has_value() != b.display_name.has_value()) {
                return a.display_name.has_value();
              }
              // Past the test above both names are present or both absent, and two absent ones are
              // equal, so the dereference needs no further check.
              if (a.display_name != b.display_name) return *a.display_name < *b.display_name;
              return a.id.bytes < b.id.bytes;
            });
  group.kind = rep->kind;
  group.path = path_text(rep->path);
  group.mime = std::string(assets::kind_mime(rep->kind));
  group.size_bytes = rep->size;
  return group;
}

// A group counts as used when at least one of its presets is live; one with only deleted presets
// sorts with the unused. Undated groups follow dated ones, and the path breaks ties.
bool compare_groups(const LibraryGroup& a, const LibraryGroup& b) {
  auto used = [](const LibraryGroup& g) {
    return std::any_of(g.presets.begin(), g.presets.end(),
                       [](const LibraryPresetRef& r) { return !r.deleted; });
  };
  const bool ua = used(a), ub = used(b);
  if (ua != ub) return ua;
  if (a.modified_at.has_value() != b.modified_at.has_value()) return a.modified_at.has_value();
  if (a.modified_at != b.modified_at) return *a.modified_at > *b.modified_at;
  return fs::path(a.path) < fs::path(b.path);
}

// Expects copies with their hashes filled in: with empty hashes, all copies of a kind would fall
// into one group.
std::vector<LibraryGroup> build_library(const std::vector<AssetCopy>& copies,
                                        const presets::PresetMap& census) {
  const auto index = reference_index(census);
  std::map<std::pair<PresetAssetKind, std::string>, std::vector<const AssetCopy*>> groups;
  // The groups hold pointers into copies, which must stay unchanged until make_group has run. Kind
  // is part of the key, so equal bytes stored as a model and as an overlay stay apart.
  for (const auto& copy : copies) groups[{copy.kind, copy.content_hash}].push_back(&copy);
  std::vector<LibraryGroup> out;
  out.reserve(groups.size());
  for (const auto& [key, members] : groups) out.push_back(make_group(members, index, census));
  std::sort(out.begin(), out.end(), compare_groups);
  return out;
}

}  // namespace profile::assets::asset_library
