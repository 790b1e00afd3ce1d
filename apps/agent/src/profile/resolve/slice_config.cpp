#include "profile/resolve/slice_config.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/resolve/setting_value.hpp"
#include "profile/resolve/support_reroute.hpp"
#include "record/json.hpp"
#include "slicer-daemon/src/translate.hpp"

namespace profile::resolve {
namespace {

using resolve::get_f64;
using resolve::get_i64;
using resolve::get_string;

record::SettingValues plain(const std::map<std::string, record::SettingValue>& sorted) {
  return record::SettingValues(sorted.begin(), sorted.end());
}

std::optional<bool> get_bool(const ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.value.is_bool()) return std::nullopt;
  return std::get<bool>(it->second.value.v);
}

ExtruderSlotConfig extruder_block(std::uint32_t slot, const ResolvedMap& extruder,
                                  const ResolvedMap* filament) {
  ExtruderSlotConfig e;
  e.slot_id = slot;
  e.nozzle_diameter = get_f64(extruder, "nozzle_diameter").value_or(0.4);
  if (auto offset = resolve::get_pair(extruder, "extruder_offset")) {
    e.nozzle_offset_xy = {offset->first, offset->second};
  }
  e.retraction_length = get_f64(extruder, "retraction_length");
  e.retraction_speed = get_f64(extruder, "retraction_speed");
  e.retract_restart_extra = get_f64(extruder, "retract_restart_extra");
  e.deretraction_speed = get_f64(extruder, "deretraction_speed");
  e.retraction_minimum_travel = get_f64(extruder, "retraction_minimum_travel");
  e.retract_when_changing_layer = get_bool(extruder, "retract_when_changing_layer");
  e.wipe = get_bool(extruder, "wipe");
  e.wipe_distance = get_f64(extruder, "wipe_distance");
  e.retract_before_wipe = get_f64(extruder, "retract_before_wipe");
  e.retract_length_toolchange = get_f64(extruder, "retract_length_toolchange");
  e.z_hop = get_f64(extruder, "z_hop");
  e.z_hop_types = get_string(extruder, "z_hop_types");
  e.travel_slope = get_f64(extruder, "travel_slope");
  e.retract_lift_above = get_f64(extruder, "retract_lift_above");
  e.retract_lift_below = get_f64(extruder, "retract_lift_below");
  e.retract_lift_enforce = get_string(extruder, "retract_lift_enforce");
  e.min_layer_height = get_f64(extruder, "min_layer_height");
  e.max_layer_height = get_f64(extruder, "max_layer_height");
  e.extruder_clearance_radius = get_f64(extruder, "extruder_clearance_radius");
  e.extruder_clearance_height_to_rod = get_f64(extruder, "extruder_clearance_height_to_rod");
  e.extruder_printable_height = get_f64(extruder, "extruder_printable_height");
  if (auto area = extruder.find("extruder_printable_area"); area != extruder.end()) {
    e.extruder_printable_area = area->second.value;
  }
  if (filament) {
    e.filament_type = get_string(*filament, "filament_type");
    e.filament_colour = get_string(*filament, "filament_color_hex");
    e.nozzle_temperature_initial_layer = get_i64(*filament, "nozzle_temperature_initial_layer");
    e.nozzle_temperature = get_i64(*filament, "nozzle_temperature_normal");
    e.bed_temperature_initial_layer_single = get_i64(*filament, "bed_temperature_initial_layer");
    e.bed_temperature = get_i64(*filament, "bed_temperature_normal");
  }
  return e;
}

// The process settings that stand in for a filament setting (Direct cross-scope pairs) take the
// filament's place when they were set anywhere above the catalog default, so that the slice sees
// what the settings map of the same selection shows. The filament's engine-named copy follows.
ResolvedMap with_direct_overrides(ResolvedMap filament, const ResolvedMap& process,
                                  const settings::SettingsSchema& catalog) {
  for (const auto& def : catalog.defs) {
    if (def.scope != record::SettingScope::Process || !def.cross_scope_override_of) continue;
    const auto& target = *def.cross_scope_override_of;
    if (target.scope != record::SettingScope::Filament ||
        target.bind != record::CrossScopeBind::Direct) {
      continue;
    }
    auto own = filament.find(target.key);
    if (own == filament.end()) continue;
    auto source = process.find(def.key);
    const ResolvedValue* candidate = source == process.end() ? nullptr : &source->second;
    own->second = resolve::resolve_setting_value(target.key, own->second, candidate, catalog);
    if (const settings::SettingDef* t = catalog.find_any(target.key); t && t->libslic3r_key) {
      if (auto alias = filament.find(*t->libslic3r_key);
          alias != filament.end() && *t->libslic3r_key != target.key) {
        alias->second = own->second;
      }
    }
  }
  return filament;
}

// The catalog as the engine translation reads it.
nlohmann::json catalog_defs(const settings::SettingsSchema& catalog) {
  auto defs = nlohmann::json::array();
  for (const auto& def : catalog.defs) defs.push_back(record::to_value(def));
  return nlohmann::json{{"defs", std::move(defs)}};
}

// What the slice will not hand the engine as the snapshot has it, so that the user is told
// before slicing rather than finding it in the G-code.
std::vector<UnsupportedSetting> unsupported(const SliceConfigSnapshot& snapshot,
                                            const settings::SettingsSchema& catalog) {
  std::vector<UnsupportedSetting> out;
  for (auto& left :
       slicer_daemon::left_out_settings(record::to_value(snapshot), catalog_defs(catalog))) {
    out.push_back({std::move(left.key), std::move(left.reason)});
  }
  return out;
}

// A digest of the values the slice depends on, so that two slices of one configuration can be
// told apart from two of different ones.
std::string snapshot_hash(const SliceConfigSnapshot& snapshot) {
  return base::sha256_hex(record::to_compact(record::to_value(snapshot)));
}

}  // namespace

SliceConfigSnapshot build_slice_config(const resolve::ResolvedConfig& config,
                                       const settings::SettingsSchema& catalog) {
  SliceConfigSnapshot s;
  s.schema_version = catalog.schema_version;
  s.machine = plain(resolve::flatten_with_filament_colour(config.machine));
  auto process = resolve::flatten_with_filament_colour(config.process);
  if (config.print_head_plan) {
    resolve::reroute_support_filament_keys(process, *config.print_head_plan);
    s.print_head = config.print_head_plan->print_head;
    s.print_head_spool = config.print_head_plan->spool;
  }
  s.process = plain(process);
  for (const auto& filament : config.filaments) {
    s.filaments.push_back(plain(resolve::flatten_with_filament_colour(
        with_direct_overrides(filament, config.process, catalog))));
  }
  // One block per spool, each with the extruder values of the head that feeds it.
  for (std::size_t i = 0; i < config.extruders.size(); ++i) {
    const auto slot = static_cast<std::uint32_t>(i);
    const ResolvedMap* filament = i < config.filaments.size() ? &config.filaments[i] : nullptr;
    s.extruders.push_back(extruder_block(slot, config.extruders[i], filament));
    if (auto role = get_string(config.extruders[i], "role"); role && *role != "auto") {
      s.role_mapping.push_back({*role, slot});
    }
  }
  // The z offset of the head that prints: the print head's when one prints alone.
  const std::size_t printing = s.print_head_spool.value_or(0);
  if (printing < config.extruders.size()) {
    s.calibration.z_offset_default = get_f64(config.extruders[printing], "z_offset_default");
  }
  s.unsupported_settings = unsupported(s, catalog);
  s.profile_snapshot_hash = snapshot_hash(s);
  return s;
}

}  // namespace profile::resolve
