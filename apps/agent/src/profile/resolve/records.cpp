/*
 * Lists, for each record of the resolved configuration and the slice snapshot, the keys its
 * members are written under, for conversions such as record::to_value. There is no logic here,
 * only the tables the conversion follows. The quoted keys are what a reader of the written form
 * sees: renaming a member leaves that form alone, while changing a string alters it. A member that
 * is not listed is not part of the written form, so a new one needs its line here as well as in
 * its struct.
 */
#include "profile/resolve/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::resolve {

using record::field;
using record::omit_none;

// R stands for the record named first in each shape, so here it is SlotMismatch. omit_none leaves
// the key out when the member is empty; the fields without it are written each time, as all five
// are here. Of ExtruderSlotConfig only slot_id, nozzle_diameter and nozzle_offset_xy lack the
// flag, so a slot with nothing else set shrinks to three keys. A ResolvedValue changed by a
// project override has its preset id cleared and is therefore written without layer_preset_id. A
// snapshot with no print head has neither print_head nor print_head_spool if both are empty.
RECORD_SHAPE(SlotMismatch, field("slot_idx", &R::slot_idx), field("scope", &R::scope),
             field("preset_id", &R::preset_id), field("expected", &R::expected),
             field("actual", &R::actual))
RECORD_SHAPE(ResolvedValue, field("value", &R::value), field("source", &R::source),
             field("layer_preset_id", &R::layer_preset_id, omit_none),
             field("layer_suggestion_id", &R::layer_suggestion_id, omit_none),
             field("lock_level", &R::lock_level), field("linkage_warning", &R::linkage_warning))
RECORD_SHAPE(PrintHeadReroute, field("key", &R::key), field("from_head", &R::from_head))
RECORD_SHAPE(ResolvedSliceConfig, field("machine", &R::machine), field("process", &R::process),
             field("extruders", &R::extruders), field("filaments", &R::filaments),
             field("extruder_count", &R::extruder_count),
             field("active_printer_id", &R::active_printer_id),
             field("nozzle_conflicts", &R::nozzle_conflicts),
             field("print_head_reroutes", &R::print_head_reroutes))
RECORD_SHAPE(
    ExtruderSlotConfig, field("slot_id", &R::slot_id),
    field("nozzle_diameter", &R::nozzle_diameter), field("nozzle_offset_xy", &R::nozzle_offset_xy),
    field("retraction_length", &R::retraction_length, omit_none),
    field("retraction_speed", &R::retraction_speed, omit_none),
    field("retract_restart_extra", &R::retract_restart_extra, omit_none),
    field("deretraction_speed", &R::deretraction_speed, omit_none),
    field("retraction_minimum_travel", &R::retraction_minimum_travel, omit_none),
    field("retract_when_changing_layer", &R::retract_when_changing_layer, omit_none),
    field("wipe", &R::wipe, omit_none), field("wipe_distance", &R::wipe_distance, omit_none),
    field("retract_before_wipe", &R::retract_before_wipe, omit_none),
    field("retract_length_toolchange", &R::retract_length_toolchange, omit_none),
    field("z_hop", &R::z_hop, omit_none), field("z_hop_types", &R::z_hop_types, omit_none),
    field("travel_slope", &R::travel_slope, omit_none),
    field("retract_lift_above", &R::retract_lift_above, omit_none),
    field("retract_lift_below", &R::retract_lift_below, omit_none),
    field("retract_lift_enforce", &R::retract_lift_enforce, omit_none),
    field("min_layer_height", &R::min_layer_height, omit_none),
    field("max_layer_height", &R::max_layer_height, omit_none),
    field("extruder_clearance_radius", &R::extruder_clearance_radius, omit_none),
    field("extruder_clearance_height_to_rod", &R::extruder_clearance_height_to_rod, omit_none),
    field("extruder_printable_height", &R::extruder_printable_height, omit_none),
    field("extruder_printable_area", &R::extruder_printable_area, omit_none),
    field("filament_type", &R::filament_type, omit_none),
    field("filament_colour", &R::filament_colour, omit_none),
    field("nozzle_temperature_initial_layer", &R::nozzle_temperature_initial_layer, omit_none),
    field("nozzle_temperature", &R::nozzle_temperature, omit_none),
    field("bed_temperature_initial_layer_single", &R::bed_temperature_initial_layer_single,
          omit_none),
    field("bed_temperature", &R::bed_temperature, omit_none))
RECORD_SHAPE(ResolvedCalibrationConfigDto,
             field("z_offset_default", &R::z_offset_default, omit_none))
RECORD_SHAPE(RoleMappingEntry, field("role", &R::role), field("extruder_slot", &R::extruder_slot))
RECORD_SHAPE(UnsupportedSetting, field("key", &R::key), field("reason", &R::reason))
RECORD_SHAPE(SliceConfigSnapshot, field("schema_version", &R::schema_version),
             field("profile_snapshot_hash", &R::profile_snapshot_hash),
             field("machine", &R::machine), field("process", &R::process),
             field("filaments", &R::filaments), field("extruders", &R::extruders),
             field("calibration", &R::calibration), field("role_mapping", &R::role_mapping),
             field("print_head", &R::print_head, omit_none),
             field("print_head_spool", &R::print_head_spool, omit_none),
             field("unsupported_settings", &R::unsupported_settings))

}  // namespace profile::resolve
