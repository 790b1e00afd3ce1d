/*
 * Gives the record codec the shape of each record: the field names as written, the members behind
 * them and how absent values are treated. It also converts a stored preset into the form shown to
 * the interface. PresetEvent wraps the single event records into one tagged union, whose "type"
 * names the alternative it holds. The strings here are the outward format, so renaming one changes
 * what readers of the records see, even when the C++ member keeps its name.
 */
#include "profile/store/records.hpp"

#include "profile/filament/material_icons.hpp"
#include "profile/store/init.hpp"
#include "record/shape_definition.hpp"

namespace profile::store {

using record::defaulted;
using record::field;
using record::omit_empty;
using record::omit_none;

// The two optional fields carry no omit_none here, unlike the optional fields of PresetDto that
// do.
RECORD_SHAPE(PresetHealth, field("prints_total", &R::prints_total),
             field("prints_succeeded", &R::prints_succeeded),
             field("success_rate", &R::success_rate),
             field("common_failure_mode", &R::common_failure_mode),
             field("last_print_at", &R::last_print_at))
RECORD_SHAPE(PresetDto, field("schema_version", &R::schema_version), field("id", &R::id),
             field("kind", &R::kind), field("source", &R::source),
             field("vendor_id", &R::vendor_id), field("display_name", &R::display_name),
             field("version", &R::version),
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
  // Copied field by field, so a new member shared by both types must be added here too or it keeps
  // its default. `health` and `nozzle` are not set; a caller that knows them fills them in
  // afterwards.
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
  d.values = p.values;
  d.locks = p.locks;
  d.printer_model = p.printer_model;
  d.compatible_printer_models = p.compatible_printer_models;
  d.source_package = p.source_package;
  d.icon_svg = p.icon_svg;
  // Runs after icon_svg is copied, so a preset's own icon wins. Other kinds without an icon stay
  // without one.
  if (p.kind == record::PresetKind::Filament && !d.icon_svg) {
    // An empty map gives the type lookup no parents to follow, so the type can come only from the
    // preset itself.
    presets::PresetMap none;
    // With no type found, the icon is asked for with an empty name. Either way the field ends up
    // set, so a filament leaves here with icon_svg present.
    d.icon_svg = std::string(
        filament::material_icon_svg(init::inherited_filament_type(p, none).value_or("")));
  }
  // The deletion mark is carried over rather than checked: a deleted preset converts like any
  // other, and filtering is up to the caller.
  d.deleted_at = p.deleted_at;
  d.created_at = p.created_at;
  d.updated_at = p.updated_at;
  return d;
}
const record::EnumShape& record_enum(SyncResult) {
  // The names follow the order of the enumerators Kept, Switched, Missing and Failed; keep both
  // lists in step. The static is built once, on the first call.
  static const record::EnumShape shape{"SyncResult", {"kept", "switched", "missing", "failed"}};
  return shape;
}
// The preset id and name are optional without omit_none: an unbound slot has neither, and a name
// can also be absent when the id is not in the presets snapshot.
RECORD_SHAPE(NozzleSyncOutcome, field("tool", &R::tool), field("slot_idx", &R::slot_idx),
             field("diameter_mm", &R::diameter_mm), field("nozzle_type", &R::nozzle_type),
             field("result", &R::result), field("extruder_preset_id", &R::extruder_preset_id),
             field("extruder_display_name", &R::extruder_display_name))
RECORD_SHAPE(PresetCreated, field("preset", &R::preset))
RECORD_SHAPE(PresetUpdated, field("preset_id", &R::preset_id), field("key", &R::key),
             field("op", &R::op))
RECORD_SHAPE(PresetDeleted, field("preset_id", &R::preset_id))
RECORD_SHAPE(PresetActivated, field("scope", &R::scope), field("id", &R::id),
             field("slot_idx", &R::slot_idx))
RECORD_SHAPE(ExtruderCountChanged, field("count", &R::count), field("prev_count", &R::prev_count))
RECORD_SHAPE(PrintHeadChanged, field("head", &R::head), field("prev", &R::prev))
RECORD_SHAPE(NozzleSynced, field("printer_id", &R::printer_id), field("outcomes", &R::outcomes))
RECORD_SHAPE(SlotBindingChanged, field("slot_idx", &R::slot_idx),
             field("extruder_preset_id", &R::extruder_preset_id),
             field("filament_preset_id", &R::filament_preset_id))
RECORD_SHAPE(SpoolBindingChanged, field("spool_idx", &R::spool_idx),
             field("filament_preset_id", &R::filament_preset_id),
             field("machine_slot", &R::machine_slot))
RECORD_SHAPE(CalibrationChanged, field("printer_id", &R::printer_id), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("op", &R::op),
             field("wizard_run_id", &R::wizard_run_id))
RECORD_SHAPE(LinkageBroken, field("key", &R::key), field("scope", &R::scope),
             field("slots", &R::slots))
RECORD_SHAPE(SchemaMigrated, field("from", &R::from), field("to", &R::to),
             field("presets_split", &R::presets_split))
RECORD_SHAPE(PresetHealthChanged, field("preset_id", &R::preset_id),
             field("prints_total", &R::prints_total),
             field("prints_succeeded", &R::prints_succeeded))
// A tagged union's table: clang-format would align each alternative to its list's brace.
// clang-format off
const record::Shape& PresetEvent::record_shape() {
  // The tags stand in the same order as the alternatives of the variant in PresetEvent, from
  // PresetCreated to PresetHealthChanged. A new event has to be added at the same position in
  // both, together with its own shape; otherwise a tag and its alternative no longer correspond.
  static const auto shape = record::Shape::tagged<PresetEvent>(
      "PresetEvent", "type", &PresetEvent::event,
      {{"PresetCreated"}, {"PresetUpdated"}, {"PresetDeleted"}, {"PresetActivated"},
       {"ExtruderCountChanged"}, {"PrintHeadChanged"}, {"NozzleSynced"}, {"SlotBindingChanged"},
       {"SpoolBindingChanged"}, {"CalibrationChanged"}, {"LinkageBroken"}, {"SchemaMigrated"},
       {"PresetHealthChanged"}});
  return shape;
}
// clang-format on
RECORD_SHAPE(PresetBrief, field("id", &R::id), field("name", &R::name), field("source", &R::source),
             field("material_type", &R::material_type, omit_none),
             field("layer_height", &R::layer_height, omit_none))
RECORD_SHAPE(AppliedWrite, field("scope", &R::scope), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("preset_id", &R::preset_id))
RECORD_SHAPE(RejectedWrite, field("scope", &R::scope), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("reason", &R::reason))

}  // namespace profile::store
