/*
 * Gives the record codec a description of the profile records and turns a stored preset into the
 * one shown. A shape pairs a field's written name with the member that holds it; it is built on
 * the first call to record_shape() and kept until the program ends. Plain structs get theirs
 * through the SHAPE macro, the two event wrappers through a tagged shape naming the variant's
 * alternatives, and SyncResult through a list of names. preset_to_dto copies a preset member by
 * member and fills in a missing filament icon. The quoted names are the written form, so changing
 * one changes what readers receive.
 */
#include "profile/records.hpp"

#include "profile/filament/material_icons.hpp"
#include "profile/store/init.hpp"

namespace profile::dto {

using record::defaulted;
using record::field;
using record::omit_empty;
using record::omit_none;

// Defines Type::record_shape() from a list of fields. The macro is variadic because the list
// contains commas, and the alias R lets the list say &R::member without repeating the struct's
// name. #Type turns the struct's name into the shape's name, so SHAPE(PresetDeleted, ...) is named
// "PresetDeleted" and renaming the struct renames the shape too. The function-local static is
// initialised once even when several threads make the first call, and the returned reference stays
// valid afterwards. The macro is undefined after its last use to keep the short name out of other
// code.
#define SHAPE(Type, ...)                                                      \
  const record::Shape& Type::record_shape() {                                 \
    using R = Type;                                                           \
    static const auto shape = record::Shape::record<R>(#Type, {__VA_ARGS__}); \
    return shape;                                                             \
  }

// The written name and the member are given separately, and nothing checks that they agree: a
// pointer to the wrong member of a fitting type would still compile. A member left out of the list
// also compiles, but is unknown to the shape. When a struct gains a member, add its field here in
// the same change.
SHAPE(PresetHealth, field("prints_total", &R::prints_total),
      field("prints_succeeded", &R::prints_succeeded), field("success_rate", &R::success_rate),
      field("common_failure_mode", &R::common_failure_mode),
      field("last_print_at", &R::last_print_at))

SHAPE(PresetDto, field("schema_version", &R::schema_version), field("id", &R::id),
      field("kind", &R::kind), field("source", &R::source), field("vendor_id", &R::vendor_id),
      field("display_name", &R::display_name), field("version", &R::version),
      field("bundle_version", &R::bundle_version, defaulted, omit_empty),
      field("filament_catalog_key", &R::filament_catalog_key, omit_none),
      field("inherits_id", &R::inherits_id), field("derived_from", &R::derived_from),
      field("values", &R::values), field("locks", &R::locks, defaulted),
      field("printer_model", &R::printer_model, omit_none),
      field("compatible_printer_models", &R::compatible_printer_models, omit_none),
      field("source_package", &R::source_package, omit_none),
      field("icon_svg", &R::icon_svg, omit_none), field("health", &R::health, omit_none),
      field("nozzle", &R::nozzle, omit_none), field("deleted_at", &R::deleted_at, omit_none),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at))

PresetDto preset_to_dto(const requests::Preset& p) {
  // Copied by hand, so a member added to PresetDto keeps its default until a line is added here,
  // and the compiler does not point that out. The stored preset is only read: the icon chosen
  // below goes into the copy and never back into the record.
  PresetDto d;
  d.schema_version = p.schema_version;
  d.id = p.id;
  d.kind = p.kind;
  d.source = p.source;
  d.vendor_id = p.vendor_id;
  d.display_name = p.display_name;
  d.version = p.version;
  d.bundle_version = p.bundle_version;
  d.filament_catalog_key = p.filament_catalog_key;
  d.inherits_id = p.inherits_id;
  d.derived_from = p.derived_from;
  // Values and locks are taken as the preset stores them. Nothing is merged in from the preset
  // named by inherits_id, so a reader that wants a setting's effective value cannot take it from
  // this copy alone when the preset inherits.
  d.values = p.values;
  d.locks = p.locks;
  d.printer_model = p.printer_model;
  d.compatible_printer_models = p.compatible_printer_models;
  d.source_package = p.source_package;
  d.icon_svg = p.icon_svg;
  // Tests the copy made on the line above, so the order matters: a stored icon wins and the
  // material's icon is only a fallback. The test asks whether an icon is present, not whether it
  // has text, so a stored empty string also counts as an icon. A Machine, Process or Extruder
  // preset without an icon stays without one.
  if (p.kind == record::PresetKind::Filament && !d.icon_svg) {
    // The type lookup wants a map of presets, and a fresh one is passed. The conversion therefore
    // works from the one preset it was given and needs neither the loaded presets nor their lock,
    // but a filament type held only by another preset cannot be found through this map.
    PresetMap none;
    // With no type found, the icon lookup is still made, with empty text, and its result is stored
    // either way. A filament preset therefore leaves this branch with icon_svg set even when its
    // material is unknown.
    d.icon_svg = std::string(
        filament_catalog::material_icon_svg(init::inherited_filament_type(p, none).value_or("")));
  }
  // A deletion time is passed on like any other member: a deleted preset is converted, not
  // refused, so a caller that wants live presets only has to check for it. Health and nozzle are
  // not set anywhere in this function; both stay empty until someone fills them in on the returned
  // record.
  d.deleted_at = p.deleted_at;
  d.created_at = p.created_at;
  d.updated_at = p.updated_at;
  return d;
}

// The parameter has no name because its value is not used: its type alone picks this overload
// among the record_enum functions, so any SyncResult gives the same shape.
const record::EnumShape& record_enum(SyncResult) {
  // The names stand in the order of the enumerators: Kept is 0 and "kept" comes first, Missing is
  // 2 and "missing" comes third. Insert or reorder an enumerator and its name together.
  static const record::EnumShape shape{"SyncResult", {"kept", "switched", "missing", "failed"}};
  return shape;
}

// The optional fields here carry no omit_none flag, unlike printer_model or health in PresetDto.
// The flags belong to the written form, so adding or dropping one on an existing field changes
// what readers of the record see.
SHAPE(NozzleSyncOutcome, field("tool", &R::tool), field("slot_idx", &R::slot_idx),
      field("diameter_mm", &R::diameter_mm), field("nozzle_type", &R::nozzle_type),
      field("result", &R::result), field("extruder_preset_id", &R::extruder_preset_id),
      field("extruder_display_name", &R::extruder_display_name))
SHAPE(PresetCreated, field("preset", &R::preset))
SHAPE(PresetUpdated, field("preset_id", &R::preset_id), field("key", &R::key), field("op", &R::op))
SHAPE(PresetDeleted, field("preset_id", &R::preset_id))
SHAPE(PresetActivated, field("scope", &R::scope), field("id", &R::id),
      field("slot_idx", &R::slot_idx))
SHAPE(ExtruderCountChanged, field("count", &R::count), field("prev_count", &R::prev_count))
SHAPE(PrintHeadChanged, field("head", &R::head), field("prev", &R::prev))
SHAPE(NozzleSynced, field("printer_id", &R::printer_id), field("outcomes", &R::outcomes))
SHAPE(SlotBindingChanged, field("slot_idx", &R::slot_idx),
      field("extruder_preset_id", &R::extruder_preset_id),
      field("filament_preset_id", &R::filament_preset_id))
SHAPE(SpoolBindingChanged, field("spool_idx", &R::spool_idx),
      field("filament_preset_id", &R::filament_preset_id), field("machine_slot", &R::machine_slot))
SHAPE(CalibrationChanged, field("printer_id", &R::printer_id), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("op", &R::op),
      field("wizard_run_id", &R::wizard_run_id))
SHAPE(LinkageBroken, field("key", &R::key), field("scope", &R::scope), field("slots", &R::slots))
SHAPE(SchemaMigrated, field("from", &R::from), field("to", &R::to),
      field("presets_split", &R::presets_split))
SHAPE(PresetHealthChanged, field("preset_id", &R::preset_id),
      field("prints_total", &R::prints_total), field("prints_succeeded", &R::prints_succeeded))

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& PresetEvent::record_shape() {
  // The names follow the order of the alternatives in PresetEvent::event: PresetCreated has index
  // 0 and comes first, NozzleSynced has index 6 and comes seventh, PresetHealthChanged has index
  // 12 and comes last. They are plain strings, so swapping two of them still compiles while
  // labelling events with the wrong type. A new event needs its struct, its own shape, a place in
  // the variant and its name at the same place here. "type" is the field that carries the name.
  static const auto shape = record::Shape::tagged<PresetEvent>(
      "PresetEvent", "type", &PresetEvent::event,
      {{"PresetCreated"}, {"PresetUpdated"}, {"PresetDeleted"}, {"PresetActivated"},
       {"ExtruderCountChanged"}, {"PrintHeadChanged"}, {"NozzleSynced"}, {"SlotBindingChanged"},
       {"SpoolBindingChanged"}, {"CalibrationChanged"}, {"LinkageBroken"}, {"SchemaMigrated"},
       {"PresetHealthChanged"}});
  return shape;
}

// Times are given to the codec as the strings the struct holds, with no conversion to
// record::DateTime, whereas PresetDto's created_at and updated_at are DateTime members. Code that
// compares the two kinds of record has to convert one of them first.
SHAPE(Suggestion, field("id", &R::id), field("batch_id", &R::batch_id),
      field("target_preset_id", &R::target_preset_id), field("target_key", &R::target_key),
      field("current_value", &R::current_value), field("suggested_value", &R::suggested_value),
      field("confidence", &R::confidence), field("reason", &R::reason),
      field("evidence", &R::evidence), field("status", &R::status),
      field("created_at", &R::created_at), field("expires_at", &R::expires_at),
      field("created_by", &R::created_by), field("decision_at", &R::decision_at),
      field("superseded_by", &R::superseded_by))
SHAPE(SuggestionCreated, field("suggestion", &R::suggestion))
SHAPE(SuggestionDecided, field("id", &R::id), field("status", &R::status))
SHAPE(SuggestionsCommitted, field("scope", &R::scope), field("merged_keys", &R::merged_keys),
      field("skipped_keys", &R::skipped_keys), field("new_preset_id", &R::new_preset_id))

const record::Shape& SuggestionEvent::record_shape() {
  // Follows the same rule as PresetEvent with its own, shorter list: index 1 is SuggestionDecided
  // and index 2 SuggestionsCommitted. The two wrappers are separate types, so a suggestion event
  // cannot be put into a PresetEvent, and a receiver of both has to tell the streams apart before
  // reading "type".
  static const auto shape = record::Shape::tagged<SuggestionEvent>(
      "SuggestionEvent", "type", &SuggestionEvent::event,
      {{"SuggestionCreated"}, {"SuggestionDecided"}, {"SuggestionsCommitted"}});
  return shape;
}
// clang-format on

SHAPE(HistoryEvent, field("event_id", &R::event_id), field("preset_id", &R::preset_id),
      field("key", &R::key), field("value", &R::value))
SHAPE(InheritedValue, field("value", &R::value), field("preset_id", &R::preset_id),
      field("preset_name", &R::preset_name))
SHAPE(KeyTimelineEntry, field("value", &R::value), field("from", &R::from), field("to", &R::to),
      field("is_current", &R::is_current), field("restore_event_id", &R::restore_event_id),
      field("revertible", &R::revertible),
      field("not_revertible_reason", &R::not_revertible_reason))
SHAPE(KeyTimeline, field("preset_id", &R::preset_id), field("preset_name", &R::preset_name),
      field("preset_source", &R::preset_source), field("key", &R::key),
      field("current", &R::current), field("inherited", &R::inherited),
      field("entries", &R::entries))
SHAPE(SlotMismatch, field("slot_idx", &R::slot_idx), field("scope", &R::scope),
      field("preset_id", &R::preset_id), field("expected", &R::expected),
      field("actual", &R::actual))
SHAPE(PresetBrief, field("id", &R::id), field("name", &R::name), field("source", &R::source),
      field("material_type", &R::material_type, omit_none),
      field("layer_height", &R::layer_height, omit_none))
SHAPE(DescribedRange, field("min", &R::min), field("max", &R::max))
SHAPE(SettingDescription, field("key", &R::key), field("scope", &R::scope), field("type", &R::type),
      field("label", &R::label), field("tooltip", &R::tooltip),
      field("range", &R::range, omit_none), field("enum_values", &R::enum_values, omit_none),
      field("default", &R::default_value))
SHAPE(AppliedSettingChange, field("scope", &R::scope), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("value", &R::value), field("reason", &R::reason),
      field("source", &R::source))

SHAPE(ResolvedValue, field("value", &R::value), field("source", &R::source),
      field("layer_preset_id", &R::layer_preset_id, omit_none),
      field("layer_suggestion_id", &R::layer_suggestion_id, omit_none),
      field("lock_level", &R::lock_level), field("linkage_warning", &R::linkage_warning))
SHAPE(PrintHeadReroute, field("key", &R::key), field("from_head", &R::from_head))
SHAPE(ResolvedSliceConfig, field("machine", &R::machine), field("process", &R::process),
      field("extruders", &R::extruders), field("filaments", &R::filaments),
      field("extruder_count", &R::extruder_count),
      field("active_printer_id", &R::active_printer_id),
      field("nozzle_conflicts", &R::nozzle_conflicts),
      field("print_head_reroutes", &R::print_head_reroutes))
SHAPE(ExtruderSlotConfig, field("slot_id", &R::slot_id),
      field("nozzle_diameter", &R::nozzle_diameter),
      field("nozzle_offset_xy", &R::nozzle_offset_xy),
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
SHAPE(ResolvedCalibrationConfigDto, field("z_offset_default", &R::z_offset_default, omit_none))
SHAPE(RoleMappingEntry, field("role", &R::role), field("extruder_slot", &R::extruder_slot))
SHAPE(UnsupportedSetting, field("key", &R::key), field("reason", &R::reason))
SHAPE(SliceConfigSnapshot, field("schema_version", &R::schema_version),
      field("profile_snapshot_hash", &R::profile_snapshot_hash), field("machine", &R::machine),
      field("process", &R::process), field("filaments", &R::filaments),
      field("extruders", &R::extruders), field("calibration", &R::calibration),
      field("role_mapping", &R::role_mapping), field("print_head", &R::print_head, omit_none),
      field("print_head_spool", &R::print_head_spool, omit_none),
      field("unsupported_settings", &R::unsupported_settings))

SHAPE(ActiveSlotDto, field("slot_idx", &R::slot_idx),
      field("extruder_preset_id", &R::extruder_preset_id),
      field("filament_preset_id", &R::filament_preset_id))
SHAPE(ActiveSpoolDto, field("spool_idx", &R::spool_idx),
      field("filament_preset_id", &R::filament_preset_id), field("head_idx", &R::head_idx),
      field("machine_slot", &R::machine_slot), field("binding_origin", &R::binding_origin))
SHAPE(ActiveSetDto, field("machine_preset_id", &R::machine_preset_id),
      field("process_preset_id", &R::process_preset_id), field("slots", &R::slots),
      field("extruder_count", &R::extruder_count), field("spools", &R::spools),
      field("spool_count", &R::spool_count), field("print_head", &R::print_head),
      field("activated_at", &R::activated_at))
SHAPE(PhysicalCalibrationDto, field("printer_id", &R::printer_id), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("value", &R::value),
      field("measured_at", &R::measured_at), field("measured_by", &R::measured_by),
      field("wizard_run_id", &R::wizard_run_id))
SHAPE(SymptomSuggestion, field("scope", &R::scope), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("current_value", &R::current_value),
      field("resolved_lock", &R::resolved_lock), field("rank", &R::rank),
      field("suggested_direction", &R::suggested_direction), field("rationale", &R::rationale))
SHAPE(PresetDiffEntry, field("key", &R::key), field("scope", &R::scope),
      field("a_value", &R::a_value), field("b_value", &R::b_value), field("a_lock", &R::a_lock),
      field("b_lock", &R::b_lock))
SHAPE(AppliedWrite, field("scope", &R::scope), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("preset_id", &R::preset_id))
SHAPE(RejectedWrite, field("scope", &R::scope), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("reason", &R::reason))
#undef SHAPE

}  // namespace profile::dto
