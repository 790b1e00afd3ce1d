#pragma once
// The records of a resolved configuration and of a slice's configuration snapshot.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::resolve {

using record::SettingValue;
using record::Uuid;

struct SlotMismatch {
  std::uint32_t slot_idx = 0;
  record::SettingScope scope = record::SettingScope::Process;
  std::string preset_id;
  double expected = 0;
  double actual = 0;
  static const record::Shape& record_shape();
};
struct ResolvedValue {
  record::SettingValue value;
  record::SourceLayer source = record::SourceLayer::User;
  std::optional<record::Uuid> layer_preset_id{};
  std::optional<std::string> layer_suggestion_id{};
  record::LockLevel lock_level = record::LockLevel::Open;
  bool linkage_warning = false;
  static const record::Shape& record_shape();
};
// A setting rerouted from one print head; the same record names a head's setting elsewhere.
struct PrintHeadReroute {
  std::string key;
  std::uint32_t from_head = 0;
  static const record::Shape& record_shape();
};
using HeadSettingRef = PrintHeadReroute;
using ResolvedMap = std::map<std::string, ResolvedValue>;
struct ResolvedSliceConfig {
  ResolvedMap machine;
  ResolvedMap process;
  std::vector<ResolvedMap> extruders;
  std::vector<ResolvedMap> filaments;
  std::uint32_t extruder_count = 0;
  std::optional<std::string> active_printer_id;
  std::vector<SlotMismatch> nozzle_conflicts;
  std::vector<PrintHeadReroute> print_head_reroutes;
  static const record::Shape& record_shape();
};
struct ExtruderSlotConfig {
  std::uint32_t slot_id = 0;
  double nozzle_diameter = 0;
  std::array<double, 2> nozzle_offset_xy{};
  std::optional<double> retraction_length, retraction_speed, retract_restart_extra,
      deretraction_speed, retraction_minimum_travel;
  std::optional<bool> retract_when_changing_layer, wipe;
  std::optional<double> wipe_distance, retract_before_wipe, retract_length_toolchange, z_hop;
  std::optional<std::string> z_hop_types;
  std::optional<double> travel_slope, retract_lift_above, retract_lift_below;
  std::optional<std::string> retract_lift_enforce;
  std::optional<double> min_layer_height, max_layer_height;
  // The head's room around and under itself, which a print object by object keeps free.
  std::optional<double> extruder_clearance_radius, extruder_clearance_height_to_rod;
  // The volume the head reaches, which the slice cannot narrow to one head: it is reported when
  // it is not the catalog's.
  std::optional<double> extruder_printable_height;
  std::optional<record::SettingValue> extruder_printable_area;
  std::optional<std::string> filament_type, filament_colour;
  std::optional<std::int64_t> nozzle_temperature_initial_layer, nozzle_temperature,
      bed_temperature_initial_layer_single, bed_temperature;
  static const record::Shape& record_shape();
};
struct ResolvedCalibrationConfigDto {
  std::optional<double> z_offset_default;
  static const record::Shape& record_shape();
};
struct RoleMappingEntry {
  std::string role;
  std::uint32_t extruder_slot = 0;
  static const record::Shape& record_shape();
};
struct UnsupportedSetting {
  std::string key;
  std::string reason;
  static const record::Shape& record_shape();
};
struct SliceConfigSnapshot {
  std::uint32_t schema_version = 0;
  std::string profile_snapshot_hash;
  record::SettingValues machine;
  record::SettingValues process;
  std::vector<record::SettingValues> filaments;
  std::vector<ExtruderSlotConfig> extruders;
  ResolvedCalibrationConfigDto calibration;
  std::vector<RoleMappingEntry> role_mapping;
  std::optional<std::uint32_t> print_head;
  // With a print head: the position in `extruders` and `filaments` of the spool it prints with.
  std::optional<std::uint32_t> print_head_spool;
  std::vector<UnsupportedSetting> unsupported_settings;
  static const record::Shape& record_shape();
};

}  // namespace profile::resolve
