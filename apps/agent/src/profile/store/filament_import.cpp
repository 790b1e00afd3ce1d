// A filament profile written by another slicer becomes one new user filament preset.
#include "base/utf8.hpp"
#include "profile/filament/material_icons.hpp"
#include "profile/presets/store_write.hpp"
#include "profile/store/store.hpp"
#include "record/enums.hpp"

namespace profile::store {
namespace {

// Empty for a missing, non-text or blank value, which the caller takes as a reason to look further
// up the chain.
std::string own_type(const Preset& p) {
  auto it = p.values.find("filament_type");
  if (it == p.values.end() || !it->second.is_text()) return {};
  return std::string(base::trim_white_space(std::get<std::string>(it->second.v)));
}

}  // namespace

// Filters the entries by the base's locks, builds the preset and writes it; the map in memory
// changes only after the write succeeded.
std::expected<FilamentImport, ProfileError> PresetStore::import_filament_file(
    const FilamentImportRequest& request, const EditClient* client) {
  auto writing = writers_.enter();
  std::uint32_t schema_version = 0;
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    schema_version = catalog_.schema_version;
  }
  // Both locks stay held until return, because base and walk point into presets_map_ and the lock
  // levels are worked out from it.
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  const Preset* base = nullptr;
  if (request.base) {
    auto it = presets_map_.find(*request.base);
    if (it == presets_map_.end())
      return std::unexpected(ProfileError::preset_not_found(*request.base));
    base = &it->second;
    if (base->kind != record::PresetKind::Filament) {
      return std::unexpected(ProfileError::invalid_scope(
          "import base " + request.base->to_string() + " is a " +
          std::string(presets::kind_name(base->kind)) + " preset, not a filament"));
    }
    if (base->deleted_at) return std::unexpected(ProfileError::preset_deleted(*request.base));
  }

  FilamentImport result;
  record::SettingValues values;
  for (const auto& entry : request.entries) {
    if (base) {
      auto level = presets::effective_lock_level(presets_map_, base->id, entry.key);
      if (!level) return std::unexpected(level.error());
      // CalibrationOnly and each level ranked above it are left out; the setting becomes a note
      // instead of failing the import.
      if (*level >= record::LockLevel::CalibrationOnly) {
        result.notes.push_back({entry.key, entry.source_key, entry.detail,
                                entry.key + " is locked by the base preset (" +
                                    std::string(record::enum_text(*level)) + ")",
                                "locked_by_base"});
        continue;
      }
    }
    // A key met twice keeps its later value, so result.imported counts distinct keys, not entries.
    values.insert_or_assign(entry.key, entry.value);
  }
  if (values.empty()) {
    return std::unexpected(
        ProfileError::import_rejected("every setting in the file is locked by the base preset"));
  }

  Preset p;
  p.id = record::Uuid::v4();
  p.kind = record::PresetKind::Filament;
  p.source = record::PresetSource::User;
  p.vendor_id = base ? base->vendor_id : "user";
  p.display_name = request.display_name;
  p.version = 1;
  p.schema_version = schema_version;
  if (base) {
    p.inherits_id = base->id;
    // Names the System preset behind the import: the base itself if it is one, else whatever the
    // base was derived from.
    p.derived_from =
        base->source == record::PresetSource::System ? std::optional(base->id) : base->derived_from;
    p.compatible_printer_models = base->compatible_printer_models;
  }
  p.values = std::move(values);
  std::string type = own_type(p);
  const Preset* walk = base;
  // The file's own type wins, then the nearest ancestor's: if neither file nor base has one and
  // the base's parent says PLA, PLA picks the icon. The cap of 16 presets also ends a chain that
  // loops.
  for (int depth = 0; type.empty() && walk && depth < 16; ++depth) {
    type = own_type(*walk);
    if (!type.empty() || !walk->inherits_id) break;
    auto parent = presets_map_.find(*walk->inherits_id);
    walk = parent == presets_map_.end() ? nullptr : &parent->second;
  }
  p.icon_svg = std::string(filament::material_icon_svg(type));
  p.created_at = record::DateTime::now();
  p.updated_at = record::DateTime::now();

  presets::ProfileEvent event;
  event.op = request.op;
  event.preset_id = p.id;
  // The null member stands for no previous version; commit_overlay passes the old preset there.
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&p, nullptr}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  result.id = p.id;
  // Must be read before p is moved into the map by the next statement.
  result.imported = p.values.size();
  presets_map_.insert_or_assign(p.id, std::move(p));
  return result;
}

}  // namespace profile::store
