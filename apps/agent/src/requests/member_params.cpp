/*
 * Binds the JSON keys of many methods' params to the members of their structs, one static table
 * per struct. The record reader takes a table through record_shape() and fills the members one by
 * one; the handler then runs the checks of member_checks.hpp on them, in its own order. A missing
 * or mistyped value thus reaches the handler as the state of one member, where an ordinary record
 * would fail as a whole. The tables hold only keys and member pointers, so ranges, text formats
 * and rules between members are left to the handlers. They are built on first use and not changed
 * afterwards.
 */
#include "requests/member_params.hpp"

namespace requests {

using record::defaulted;
using record::field;

// Every member is defaulted: an absent key leaves it not present.
// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& SettingSetParams::record_shape() {
  using R = SettingSetParams;
  // Built on the first call and kept. The language makes the first initialisation of a function's
  // static run once even when threads race to it, so no lock is needed, and later calls only hand
  // out the same table.
  static const auto shape = record::Shape::record<R>("SettingSetParams", {
      field("scope", &R::scope, defaulted),
      field("key", &R::key, defaulted),
      field("value", &R::value, defaulted),
      field("slot_idx", &R::slot_idx, defaulted),
      field("origin", &R::origin, defaulted),
  });
  // The caller gets a reference, which stays good only because shape is static; as a plain local
  // it would be destroyed on return and leave the reference dangling.
  return shape;
}

// The whole of "writes" is one member. If it does not read as its kind, there is one error for all
// of it, get() answers nullptr, and the member keeps a copy of the value as given in refused.
const record::Shape& ApplyBatchParams::record_shape() {
  using R = ApplyBatchParams;
  static const auto shape = record::Shape::record<R>("ApplyBatchParams", {
      field("writes", &R::writes, defaulted),
  });
  return shape;
}

// Any subset of the keys reads, the empty object included. With {"scope":null}, scope is present
// and null while source and include_deleted are not present; optional() answers none for all
// three, so only the present flag tells them apart.
const record::Shape& PresetListParams::record_shape() {
  using R = PresetListParams;
  static const auto shape = record::Shape::record<R>("PresetListParams", {
      field("source", &R::source, defaulted),
      field("scope", &R::scope, defaulted),
      field("include_deleted", &R::include_deleted, defaulted),
  });
  return shape;
}

// The members are read independently: a scope of the wrong kind does not keep id from being read.
// Which of two bad members is answered first depends on the order of the handler's checks, not on
// the order of the lines here.
const record::Shape& PresetActivateParams::record_shape() {
  using R = PresetActivateParams;
  static const auto shape = record::Shape::record<R>("PresetActivateParams", {
      field("scope", &R::scope, defaulted),
      field("id", &R::id, defaulted),
  });
  return shape;
}

const record::Shape& PresetIdMember::record_shape() {
  using R = PresetIdMember;
  static const auto shape = record::Shape::record<R>("PresetIdMember", {
      field("id", &R::id, defaulted),
  });
  return shape;
}

// A member added to the struct needs a line here as well. Without one the reader does not touch
// it, present stays false, and required() refuses it as absent even when the caller sent the key.
const record::Shape& PresetValueParams::record_shape() {
  using R = PresetValueParams;
  static const auto shape = record::Shape::record<R>("PresetValueParams", {
      field("id", &R::id, defaulted),
      field("key", &R::key, defaulted),
      field("value", &R::value, defaulted),
  });
  return shape;
}

// An empty text is still a text: a text member given as "" is present, not null and read, so
// required() passes it on. A handler that wants a name with something in it has to test for that
// itself.
const record::Shape& PresetRenameParams::record_shape() {
  using R = PresetRenameParams;
  static const auto shape = record::Shape::record<R>("PresetRenameParams", {
      field("id", &R::id, defaulted),
      field("display_name", &R::display_name, defaulted),
  });
  return shape;
}

// With {"id":"abc","detach_heirs":null}, id reads well as a text, and only uuid() finds that it
// names no UUID, calling malformed("abc", reason) rather than the refusal for a lack. detach_heirs
// is present but null, so optional() gives none without calling its refusal.
const record::Shape& PresetDeleteParams::record_shape() {
  using R = PresetDeleteParams;
  static const auto shape = record::Shape::record<R>("PresetDeleteParams", {
      field("id", &R::id, defaulted),
      field("detach_heirs", &R::detach_heirs, defaulted),
  });
  return shape;
}

const record::Shape& PresetDeriveParams::record_shape() {
  using R = PresetDeriveParams;
  static const auto shape = record::Shape::record<R>("PresetDeriveParams", {
      field("parent_id", &R::parent_id, defaulted),
      field("kind", &R::kind, defaulted),
      field("display_name", &R::display_name, defaulted),
      field("preserve_locks", &R::preserve_locks, defaulted),
  });
  return shape;
}

// Nothing compares the key with the name of the member beside it. Two members of the same type
// with their pointers swapped would compile and read without an error, each holding the other's
// value, so check each line as a pair when editing.
const record::Shape& PresetImportParams::record_shape() {
  using R = PresetImportParams;
  static const auto shape = record::Shape::record<R>("PresetImportParams", {
      field("source_format", &R::source_format, defaulted),
      field("kind", &R::kind, defaulted),
      field("path", &R::path, defaulted),
      field("base_id", &R::base_id, defaulted),
      field("display_name", &R::display_name, defaulted),
  });
  return shape;
}

const record::Shape& PresetAssetParams::record_shape() {
  using R = PresetAssetParams;
  static const auto shape = record::Shape::record<R>("PresetAssetParams", {
      field("id", &R::id, defaulted),
      field("asset_kind", &R::asset_kind, defaulted),
      field("path", &R::path, defaulted),
  });
  return shape;
}

// A member whose kind is any JSON value takes null as a value. For such a member required() hands
// back the null and refuses only an absent key, whereas optional() answers none for both, since
// given() is false for a null. The choice of check therefore decides whether an explicit null
// still means something.
const record::Shape& RevertEventParams::record_shape() {
  using R = RevertEventParams;
  static const auto shape = record::Shape::record<R>("RevertEventParams", {
      field("event_id", &R::event_id, defaulted),
      field("expect_current", &R::expect_current, defaulted),
  });
  return shape;
}

// A handler that wants an absent key and an explicit null answered alike, with the reader's own
// error, can use read_or_null(): for a member not present it reads a null as the kind and returns
// that result.
const record::Shape& RollbackParams::record_shape() {
  using R = RollbackParams;
  static const auto shape = record::Shape::record<R>("RollbackParams", {
      field("snapshot_ts", &R::snapshot_ts, defaulted),
  });
  return shape;
}

const record::Shape& ImportLocalParams::record_shape() {
  using R = ImportLocalParams;
  static const auto shape = record::Shape::record<R>("ImportLocalParams", {
      field("tar_path", &R::tar_path, defaulted),
      field("sig_path", &R::sig_path, defaulted),
  });
  return shape;
}

const record::Shape& PreviewApplyParams::record_shape() {
  using R = PreviewApplyParams;
  static const auto shape = record::Shape::record<R>("PreviewApplyParams", {
      field("bundle_id", &R::bundle_id, defaulted),
  });
  return shape;
}

// Zero is a value, not a lack. With {"keep_count":0} read as a number, optional() returns an
// engaged optional holding 0, while older_than_days comes back empty. Test whether the optional
// holds something before looking at the number.
const record::Shape& PurgeSnapshotsParams::record_shape() {
  using R = PurgeSnapshotsParams;
  static const auto shape = record::Shape::record<R>("PurgeSnapshotsParams", {
      field("keep_count", &R::keep_count, defaulted),
      field("older_than_days", &R::older_than_days, defaulted),
  });
  return shape;
}

const record::Shape& WindowAnswerParams::record_shape() {
  using R = WindowAnswerParams;
  static const auto shape = record::Shape::record<R>("WindowAnswerParams", {
      field("request_id", &R::request_id, defaulted),
      field("answer", &R::answer, defaulted),
  });
  return shape;
}

const record::Shape& ConfirmPresetsParams::record_shape() {
  using R = ConfirmPresetsParams;
  static const auto shape = record::Shape::record<R>("ConfirmPresetsParams", {
      field("presets", &R::presets, defaulted),
  });
  return shape;
}

const record::Shape& CatalogImportParams::record_shape() {
  using R = CatalogImportParams;
  static const auto shape = record::Shape::record<R>("CatalogImportParams", {
      field("package_uuid", &R::package_uuid, defaulted),
  });
  return shape;
}

const record::Shape& PrintRecordHashesParams::record_shape() {
  using R = PrintRecordHashesParams;
  static const auto shape = record::Shape::record<R>("PrintRecordHashesParams", {
      field("gcode_sha256", &R::gcode_sha256, defaulted),
  });
  return shape;
}

const record::Shape& PrintRecordIdParams::record_shape() {
  using R = PrintRecordIdParams;
  static const auto shape = record::Shape::record<R>("PrintRecordIdParams", {
      field("id", &R::id, defaulted),
  });
  return shape;
}

const record::Shape& EvidenceParams::record_shape() {
  using R = EvidenceParams;
  static const auto shape = record::Shape::record<R>("EvidenceParams", {
      field("objects", &R::objects, defaulted),
      field("dest_path", &R::dest_path, defaulted),
  });
  return shape;
}

// required() and optional() return copies, so their results may outlive the params. get() instead
// points into the member and is good only as long as the params record lives.
const record::Shape& PrepareRunParams::record_shape() {
  using R = PrepareRunParams;
  static const auto shape = record::Shape::record<R>("PrepareRunParams", {
      field("evidence", &R::evidence, defaulted),
      field("capture_id", &R::capture_id, defaulted),
      field("gcode_path", &R::gcode_path, defaulted),
      field("preparation", &R::preparation, defaulted),
  });
  return shape;
}

// Writing a member back loses why it failed: record_to_value() gives null for one that did not
// read. A text member sent as 5 is written as null, so the written form cannot stand in for the
// present and null flags.
const record::Shape& EnsurePartParams::record_shape() {
  using R = EnsurePartParams;
  static const auto shape = record::Shape::record<R>("EnsurePartParams", {
      field("name", &R::name, defaulted),
  });
  return shape;
}

const record::Shape& FindInstanceParams::record_shape() {
  using R = FindInstanceParams;
  static const auto shape = record::Shape::record<R>("FindInstanceParams", {
      field("serial", &R::serial, defaulted),
  });
  return shape;
}

// The Lack passed to a refusal refers to the error inside the member and does not copy it. Keep
// the params record alive while a Lack is in use, and copy the message out if it must last longer.
const record::Shape& SuggestionIdParams::record_shape() {
  using R = SuggestionIdParams;
  static const auto shape = record::Shape::record<R>("SuggestionIdParams", {
      field("id", &R::id, defaulted),
  });
  return shape;
}

// A flag sent as false differs from one left out: optional() gives an engaged optional holding
// false for the first and an empty one for the second. Used directly as a condition, the engaged
// one counts as true.
const record::Shape& SuggestionListParams::record_shape() {
  using R = SuggestionListParams;
  static const auto shape = record::Shape::record<R>("SuggestionListParams", {
      field("status", &R::status, defaulted),
      field("target_preset_id", &R::target_preset_id, defaulted),
      field("target_key", &R::target_key, defaulted),
      field("include_terminal", &R::include_terminal, defaulted),
  });
  return shape;
}

const record::Shape& CommitOverlayParams::record_shape() {
  using R = CommitOverlayParams;
  static const auto shape = record::Shape::record<R>("CommitOverlayParams", {
      field("scope", &R::scope, defaulted),
      field("mode", &R::mode, defaulted),
      field("new_display_name", &R::new_display_name, defaulted),
  });
  return shape;
}

const record::Shape& EventLogParams::record_shape() {
  using R = EventLogParams;
  static const auto shape = record::Shape::record<R>("EventLogParams", {
      field("limit", &R::limit, defaulted),
  });
  return shape;
}

// All eight members are read before the handler refuses anything, so one call may carry several
// failures at once. The first check to fail gives the answer; moving a check in the handler
// changes which error such a call gets, while moving a line here does not.
const record::Shape& ProposeSuggestionParams::record_shape() {
  using R = ProposeSuggestionParams;
  static const auto shape = record::Shape::record<R>("ProposeSuggestionParams", {
      field("target_preset_id", &R::target_preset_id, defaulted),
      field("target_key", &R::target_key, defaulted),
      field("suggested_value", &R::suggested_value, defaulted),
      field("confidence", &R::confidence, defaulted),
      field("reason", &R::reason, defaulted),
      field("evidence", &R::evidence, defaulted),
      field("created_by", &R::created_by, defaulted),
      field("ttl_seconds", &R::ttl_seconds, defaulted),
  });
  return shape;
}

// uuid_or_null() answers none both for an absent key and for a null. Where leaving a preset id out
// must differ from sending null, look at the member's present flag before calling it.
const record::Shape& SetSlotParams::record_shape() {
  using R = SetSlotParams;
  static const auto shape = record::Shape::record<R>("SetSlotParams", {
      field("slot_idx", &R::slot_idx, defaulted),
      field("extruder_preset_id", &R::extruder_preset_id, defaulted),
      field("filament_preset_id", &R::filament_preset_id, defaulted),
      field("binding_origin", &R::binding_origin, defaulted),
  });
  return shape;
}

const record::Shape& SetSpoolParams::record_shape() {
  using R = SetSpoolParams;
  static const auto shape = record::Shape::record<R>("SetSpoolParams", {
      field("spool_idx", &R::spool_idx, defaulted),
      field("filament_preset_id", &R::filament_preset_id, defaulted),
      field("head_idx", &R::head_idx, defaulted),
      field("machine_slot", &R::machine_slot, defaulted),
      field("binding_origin", &R::binding_origin, defaulted),
  });
  return shape;
}

const record::Shape& SetPrintHeadParams::record_shape() {
  using R = SetPrintHeadParams;
  static const auto shape = record::Shape::record<R>("SetPrintHeadParams", {
      field("head", &R::head, defaulted),
  });
  return shape;
}

const record::Shape& ActiveSetCountParams::record_shape() {
  using R = ActiveSetCountParams;
  static const auto shape = record::Shape::record<R>("ActiveSetCountParams", {
      field("count", &R::count, defaulted),
  });
  return shape;
}

const record::Shape& SyncSpoolsParams::record_shape() {
  using R = SyncSpoolsParams;
  static const auto shape = record::Shape::record<R>("SyncSpoolsParams", {
      field("objects", &R::objects, defaulted),
      field("config_settings", &R::config_settings, defaulted),
      field("status", &R::status, defaulted),
  });
  return shape;
}

const record::Shape& CloneSpoolColorParams::record_shape() {
  using R = CloneSpoolColorParams;
  static const auto shape = record::Shape::record<R>("CloneSpoolColorParams", {
      field("filament_preset_id", &R::filament_preset_id, defaulted),
      field("color", &R::color, defaulted),
  });
  return shape;
}

// An empty object reads too and leaves all four members not present, so which of them are needed
// is for the handler to say.
const record::Shape& SlicePresetMembers::record_shape() {
  using R = SlicePresetMembers;
  static const auto shape = record::Shape::record<R>("SlicePresetMembers", {
      field("machine_preset_id", &R::machine_preset_id, defaulted),
      field("process_preset_id", &R::process_preset_id, defaulted),
      field("filament_preset_id", &R::filament_preset_id, defaulted),
      field("filament_spool_idx", &R::filament_spool_idx, defaulted),
  });
  return shape;
}

const record::Shape& SliceMembers::record_shape() {
  using R = SliceMembers;
  static const auto shape = record::Shape::record<R>("SliceMembers", {
      field("presets", &R::presets, defaulted),
      field("printer_id", &R::printer_id, defaulted),
      field("allow_nozzle_mismatch", &R::allow_nozzle_mismatch, defaulted),
      field("job_id", &R::job_id, defaulted),
      field("input", &R::input, defaulted),
      field("output", &R::output, defaulted),
      field("print_to", &R::print_to, defaulted),
  });
  return shape;
}

const record::Shape& CalibrationListParams::record_shape() {
  using R = CalibrationListParams;
  static const auto shape = record::Shape::record<R>("CalibrationListParams", {
      field("printer_id", &R::printer_id, defaulted),
  });
  return shape;
}

// Three of these keys also stand in CalibrationClearParams. The tables share nothing, so a key
// respelled in one leaves the other as it was, and callers would then need two spellings.
const record::Shape& CalibrationSetParams::record_shape() {
  using R = CalibrationSetParams;
  static const auto shape = record::Shape::record<R>("CalibrationSetParams", {
      field("printer_id", &R::printer_id, defaulted),
      field("key", &R::key, defaulted),
      field("slot_idx", &R::slot_idx, defaulted),
      field("value", &R::value, defaulted),
      field("measured_by", &R::measured_by, defaulted),
      field("wizard_run_id", &R::wizard_run_id, defaulted),
  });
  return shape;
}

const record::Shape& CalibrationClearParams::record_shape() {
  using R = CalibrationClearParams;
  static const auto shape = record::Shape::record<R>("CalibrationClearParams", {
      field("printer_id", &R::printer_id, defaulted),
      field("key", &R::key, defaulted),
      field("slot_idx", &R::slot_idx, defaulted),
  });
  return shape;
}

const record::Shape& ProfileDiffParams::record_shape() {
  using R = ProfileDiffParams;
  static const auto shape = record::Shape::record<R>("ProfileDiffParams", {
      field("a", &R::a, defaulted),
      field("b", &R::b, defaulted),
  });
  return shape;
}

const record::Shape& SymptomParams::record_shape() {
  using R = SymptomParams;
  static const auto shape = record::Shape::record<R>("SymptomParams", {
      field("failure_mode", &R::failure_mode, defaulted),
  });
  return shape;
}

const record::Shape& ResolveContextParams::record_shape() {
  using R = ResolveContextParams;
  static const auto shape = record::Shape::record<R>("ResolveContextParams", {
      field("filament_context", &R::filament_context, defaulted),
  });
  return shape;
}

// For an absent member the reader's message is empty, since no read took place. A refusal that
// quotes the message should look at the lack's kind first, or it answers an absent key with a
// blank reason.
const record::Shape& FilamentCatalogListParams::record_shape() {
  using R = FilamentCatalogListParams;
  static const auto shape = record::Shape::record<R>("FilamentCatalogListParams", {
      field("include_deleted", &R::include_deleted, defaulted),
  });
  return shape;
}

const record::Shape& FilamentCatalogGetParams::record_shape() {
  using R = FilamentCatalogGetParams;
  static const auto shape = record::Shape::record<R>("FilamentCatalogGetParams", {
      field("key", &R::key, defaulted),
  });
  return shape;
}

const record::Shape& FilamentCatalogLinkParams::record_shape() {
  using R = FilamentCatalogLinkParams;
  static const auto shape = record::Shape::record<R>("FilamentCatalogLinkParams", {
      field("preset_id", &R::preset_id, defaulted),
      field("key", &R::key, defaulted),
  });
  return shape;
}

const record::Shape& FilamentPhysicsParams::record_shape() {
  using R = FilamentPhysicsParams;
  static const auto shape = record::Shape::record<R>("FilamentPhysicsParams", {
      field("key", &R::key, defaulted),
      field("physics", &R::physics, defaulted),
      field("preset_id", &R::preset_id, defaulted),
  });
  return shape;
}

const record::Shape& CatalogListParams::record_shape() {
  using R = CatalogListParams;
  static const auto shape = record::Shape::record<R>("CatalogListParams", {
      field("q", &R::q, defaulted),
  });
  return shape;
}

// The table states no range for stars: whatever number the member's kind can hold reads without an
// error, and any limit has to come from the handler.
const record::Shape& RateProfileParams::record_shape() {
  using R = RateProfileParams;
  static const auto shape = record::Shape::record<R>("RateProfileParams", {
      field("package_uuid", &R::package_uuid, defaulted),
      field("stars", &R::stars, defaulted),
  });
  return shape;
}

const record::Shape& PublishProfileParams::record_shape() {
  using R = PublishProfileParams;
  static const auto shape = record::Shape::record<R>("PublishProfileParams", {
      field("preset_uuid", &R::preset_uuid, defaulted),
  });
  return shape;
}

const record::Shape& Rx517MachineParams::record_shape() {
  using R = Rx517MachineParams;
  static const auto shape = record::Shape::record<R>("Rx517MachineParams", {
      field("machine_id", &R::machine_id, defaulted),
  });
  return shape;
}

// The passport arrives as a single member, so a fault inside it shows as one failed read of the
// whole. The reader's error in the Lack is what can tell the caller more than that it was refused.
const record::Shape& Rx517PassportParams::record_shape() {
  using R = Rx517PassportParams;
  static const auto shape = record::Shape::record<R>("Rx517PassportParams", {
      field("passport", &R::passport, defaulted),
  });
  return shape;
}

const record::Shape& Rx517CalibrationParams::record_shape() {
  using R = Rx517CalibrationParams;
  static const auto shape = record::Shape::record<R>("Rx517CalibrationParams", {
      field("calibration", &R::calibration, defaulted),
  });
  return shape;
}

const record::Shape& Rx517IdParams::record_shape() {
  using R = Rx517IdParams;
  static const auto shape = record::Shape::record<R>("Rx517IdParams", {
      field("id", &R::id, defaulted),
  });
  return shape;
}

const record::Shape& Rx517MachineHardwareParams::record_shape() {
  using R = Rx517MachineHardwareParams;
  static const auto shape = record::Shape::record<R>("Rx517MachineHardwareParams", {
      field("machine_id", &R::machine_id, defaulted),
      field("hardware_id", &R::hardware_id, defaulted),
      field("nozzle_mm", &R::nozzle_mm, defaulted),
  });
  return shape;
}

// Shares three keys with Rx517MachineHardwareParams, yet needs its own lines, because a member
// pointer belongs to the struct named by R. A key meant for both must be added to both tables.
const record::Shape& Rx517MaterialHardwareParams::record_shape() {
  using R = Rx517MaterialHardwareParams;
  static const auto shape = record::Shape::record<R>("Rx517MaterialHardwareParams", {
      field("machine_id", &R::machine_id, defaulted),
      field("material_id", &R::material_id, defaulted),
      field("hardware_id", &R::hardware_id, defaulted),
      field("nozzle_mm", &R::nozzle_mm, defaulted),
  });
  return shape;
}

// clang-format on

}  // namespace requests
