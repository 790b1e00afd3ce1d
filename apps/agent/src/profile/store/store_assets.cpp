// Bed pictures of machine presets kept by the store, and the library of their files.
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/store.hpp"

namespace profile::store {
namespace {

namespace fs = std::filesystem;
using record::PresetAssetKind;

// Both conditions must hold: a user filament preset fails on kind, a system machine on source. The
// what argument only finishes the message, so "import" gives "machine user preset required for
// asset import".
std::expected<void, ProfileError> require_user_machine(const Preset& p, std::string_view what) {
  if (p.kind != record::PresetKind::Machine || p.source == record::PresetSource::System) {
    return std::unexpected(
        ProfileError::invalid_scope("machine user preset required for asset " + std::string(what)));
  }
  return {};
}

}  // namespace

std::expected<assets::BedAssetInfo, ProfileError> PresetStore::import_bed_asset(
    const record::Uuid& id, PresetAssetKind kind, const fs::path& source,
    const EditClient* client) {
  auto writing = writers_.enter();
  auto preset = get(id);
  if (!preset) return std::unexpected(preset.error());
  if (auto r = require_user_machine(*preset, "import"); !r) return std::unexpected(r.error());
  // Must be read before set_value: afterwards the key holds the new id, and nothing here would
  // still know which file was replaced.
  const auto previous = assets::own_asset_id(*preset, kind);
  auto info = assets::copy_asset_in(presets_, id, kind, source);
  if (!info) return std::unexpected(info.error());
  // The file is copied in before the value is set, so a stored value does not name a picture that
  // has yet to arrive. The price is that a refused write has to take the copy away again.
  auto set = set_value(id, std::string(assets::kind_key(kind)),
                       record::SettingValue(info->asset_id), WriteCaller::User, {}, client);
  if (!set) {
    // The error_code form of remove reports a failure without throwing, so the caller still
    // receives the error of the refused write and the cleanup failure is only logged.
    std::error_code ec;
    const fs::path copy(info->path);
    fs::remove(copy, ec);
    if (ec) {
      base::log::warn("bed asset: copy left behind after a refused write",
                      {{"error", ec.message()}, {"path", info->path}});
    }
    return std::unexpected(set.error());
  }
  // Runs only once the new value is stored, so a failed import leaves the old picture where it
  // was.
  if (previous) remove_replaced_bed_asset(id, kind, *previous);
  return info;
}

std::expected<void, ProfileError> PresetStore::clear_bed_asset(const record::Uuid& id,
                                                               PresetAssetKind kind,
                                                               const EditClient* client) {
  auto writing = writers_.enter();
  auto preset = get(id);
  if (!preset) return std::unexpected(preset.error());
  if (auto r = require_user_machine(*preset, "clear"); !r) return std::unexpected(r.error());
  // Empty when the preset has no own value for this kind; the unset still runs, but there is then
  // no file to consider for removal.
  const auto previous = assets::own_asset_id(*preset, kind);
  auto unset = unset_value(id, std::string(assets::kind_key(kind)), WriteCaller::User, {}, client);
  if (!unset) return std::unexpected(unset.error());
  if (previous) remove_replaced_bed_asset(id, kind, *previous);
  return {};
}

std::expected<assets::BedVisualAssets, ProfileError> PresetStore::bed_assets(
    const record::Uuid& id) const {
  // The catalog mutex is taken before the presets mutex, the order all_machine_presets also uses.
  // Reversing it in one place could deadlock the two.
  std::shared_lock catalog_lock(catalog_mutex_);
  std::lock_guard presets_lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(id));
  // Only the kind is checked, so a system machine is accepted here, unlike in import and clear,
  // which change the preset.
  if (it->second.kind != record::PresetKind::Machine) {
    return std::unexpected(
        ProfileError::invalid_scope("machine preset required for asset resolution"));
  }
  assets::BedVisualAssets out;
  out.bed_model =
      assets::resolve_bed_asset(presets_, presets_map_, it->second, PresetAssetKind::BedModelStl);
  out.bed_overlay =
      assets::resolve_bed_asset(presets_, presets_map_, it->second, PresetAssetKind::BedOverlaySvg);
  return out;
}

// Merges user machine presets read from disk with the machines in memory, keyed by id. The scan
// comes before the locks, so reading files does not hold up other users of the map. One unreadable
// scan fails the whole call instead of giving a partial census.
std::expected<presets::PresetMap, ProfileError> PresetStore::all_machine_presets() const {
  auto on_disk = presets::scan_preset_files(presets_, record::PresetKind::Machine,
                                            record::PresetSource::User, true);
  if (!on_disk) return std::unexpected(on_disk.error());
  presets::PresetMap census;
  for (auto& p : *on_disk) census.insert_or_assign(p.id, std::move(p));
  std::shared_lock catalog_lock(catalog_mutex_);
  std::lock_guard presets_lock(presets_mutex_);
  for (const auto& [pid, p] : presets_map_) {
    // The entry in memory replaces a scanned one with the same id; an id found only on disk stays
    // in the census.
    if (p.kind == record::PresetKind::Machine) census.insert_or_assign(pid, p);
  }
  return census;
}

// Returns nothing because the value change has already succeeded: trouble here is logged and the
// file stays. An unreadable census also keeps the file, since it can't then be shown that no other
// preset holds it.
void PresetStore::remove_replaced_bed_asset(const record::Uuid& id, PresetAssetKind kind,
                                            const std::string& old_asset_id) const {
  auto census = all_machine_presets();
  if (!census) {
    base::log::warn("bed asset: presets unreadable, replaced file kept",
                    {{"error", census.error().text()}, {"asset_id", old_asset_id}});
    return;
  }
  // Only own values hold a file: an heir that inherits follows the preset's new value.
  for (const auto& [pid, p] : *census) {
    // If presets A and B both hold the id "x" and A gets a new picture, B still matches and the
    // file stays. The preset just edited is in the census too, so importing a picture that yields
    // the same id keeps its file.
    if (assets::own_asset_id(p, kind) == old_asset_id) return;
  }
  auto file = assets::find_asset_file(presets_, id, kind, old_asset_id);
  if (!file) return;
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) {
    base::log::warn(
        "bed asset: replaced file not deleted",
        {{"error", ec.message()}, {"preset_id", id.to_string()}, {"asset_id", old_asset_id}});
  }
}

std::expected<std::vector<assets::asset_library::LibraryGroup>, ProfileError>
PresetStore::asset_library() const {
  auto copies = assets::asset_library::scan_with_hashes(presets_);
  if (!copies) return std::unexpected(copies.error());
  // Here an unreadable census is returned as an error, because the library is built from the
  // copies and the presets together.
  auto census = all_machine_presets();
  if (!census) return std::unexpected(census.error());
  return assets::asset_library::build_library(*copies, *census);
}

}  // namespace profile::store
