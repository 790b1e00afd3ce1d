/*
 * Gives enum types their text names through overloads of one function, and describes one record
 * field by field. The argument's type selects the overload and its value is ignored. Each shape is
 * a function-local static, built on the first call and shared by reference afterwards, so later
 * calls return the same object.
 */
#include "record/enums.hpp"

namespace record {

const EnumShape& record_enum(PresetKind) {
  // A shape gets a type name and a list of texts but no enumerator values, so position is the only
  // link these lists show between a text and its enumerator. Insert or reorder here only together
  // with the enum. C++ guarantees that a local static is initialised once, even under concurrent
  // first calls.
  static const EnumShape shape{"PresetKind", {"Machine", "Process", "Filament", "Extruder"}};
  return shape;
}

const EnumShape& record_enum(PresetSource) {
  static const EnumShape shape{"PresetSource", {"system", "user"}};
  return shape;
}

const EnumShape& record_enum(SettingScope) {
  // Has the same four words as PresetKind in another order: "Process" is first here and "Machine"
  // is first there. The lists and their positions are not interchangeable.
  static const EnumShape shape{"SettingScope", {"Process", "Filament", "Machine", "Extruder"}};
  return shape;
}

const EnumShape& record_enum(LockLevel) {
  // Capitalised texts stand beside lower-case lists in other overloads, so the spelling cannot be
  // derived by one rule.
  static const EnumShape shape{"LockLevel",
                               {"Open", "UserLocked", "CalibrationOnly", "FullyLocked"}};
  return shape;
}

const EnumShape& record_enum(SourceLayer) {
  static const EnumShape shape{
      "SourceLayer",
      {"libslicr_default", "vendor_base", "vendor_override", "physical_calibration",
       "ai_suggestion", "filament_cross_scope_override", "user"}};
  return shape;
}

const EnumShape& record_enum(FailureMode) {
  static const EnumShape shape{
      "FailureMode",
      {"stringing", "bed_adhesion_failure", "warping", "under_extrusion", "over_extrusion",
       "layer_separation", "blob", "pillowing", "ghosting_ringing", "sagging_overhangs",
       "nozzle_clog", "dimensional_accuracy", "surface_finish", "support_removal_difficulty",
       "toolchange_ooze", "wrong_material_settings", "fan_cooling_insufficient",
       "chamber_control_fault"}};
  return shape;
}

const EnumShape& record_enum(CrossScopeBind) {
  static const EnumShape shape{"CrossScopeBind", {"Direct", "BySlot"}};
  return shape;
}

const EnumShape& record_enum(IdexLinkage) {
  static const EnumShape shape{"IdexLinkage", {"Synced", "Independent"}};
  return shape;
}

const EnumShape& record_enum(PresetAssetKind) {
  static const EnumShape shape{"PresetAssetKind", {"bed_model_stl", "bed_overlay_svg"}};
  return shape;
}

const EnumShape& record_enum(BindingOrigin) {
  static const EnumShape shape{"BindingOrigin", {"auto_from_machine", "user", "vendor_default"}};
  return shape;
}

const EnumShape& record_enum(SuggestedDirection) {
  static const EnumShape shape{"SuggestedDirection",
                               {"increase", "decrease", "toggle", "investigate"}};
  return shape;
}

const EnumShape& record_enum(ChangeSource) {
  static const EnumShape shape{"ChangeSource", {"author", "assistant"}};
  return shape;
}

const EnumShape& record_enum(FilamentCatalogSource) {
  static const EnumShape shape{"FilamentCatalogSource", {"system", "user"}};
  return shape;
}

const EnumShape& record_enum(SliceJobState) {
  // Shares "completed", "failed" and "canceled" with JobState, but at positions 1 to 3 instead of
  // 5 to 7.
  static const EnumShape shape{"SliceJobState", {"slicing", "completed", "failed", "canceled"}};
  return shape;
}

const EnumShape& record_enum(JobState) {
  static const EnumShape shape{
      "JobState",
      {"queued", "uploading", "uploaded", "printing", "paused", "completed", "failed", "canceled"}};
  return shape;
}

const EnumShape& record_enum(PrinterState) {
  static const EnumShape shape{"PrinterState",
                               {"disconnected", "idle", "printing", "paused", "error"}};
  return shape;
}

const EnumShape& record_enum(SlotPresence) {
  static const EnumShape shape{"SlotPresence", {"present", "empty", "unknown"}};
  return shape;
}

const EnumShape& record_enum(FilamentSystemKind) {
  // One text is written with a hyphen where other lists use underscores; keep it exactly.
  static const EnumShape shape{"FilamentSystemKind", {"qidi-box", "tessivar"}};
  return shape;
}

const EnumShape& record_enum(HotendFields) {
  static const EnumShape shape{"HotendFields",
                               {"editable", "core_outdated", "not_quillfen", "unreadable"}};
  return shape;
}

const EnumShape& record_enum(SuggestionStatus) {
  static const EnumShape shape{"SuggestionStatus",
                               {"pending", "accepted", "rejected", "expired", "superseded"}};
  return shape;
}

const EnumShape& record_enum(RejectReason) {
  static const EnumShape shape{
      "RejectReason",
      {"unparseable", "out_of_range", "not_in_list", "invalid", "physical_only", "locked"}};
  return shape;
}

const EnumShape& record_enum(ThresholdOp) {
  static const EnumShape shape{"ThresholdOp", {"greater_than", "less_than", "equal"}};
  return shape;
}

const EnumShape& record_enum(AdjustableParameter) {
  static const EnumShape shape{
      "AdjustableParameter",
      {"nozzle_temp", "bed_temp", "chamber_temp", "flow_rate", "print_speed", "fan_speed"}};
  return shape;
}

const EnumShape& record_enum(ExternalFormat) {
  static const EnumShape shape{"ExternalFormat", {"orca", "prusa"}};
  return shape;
}

const EnumShape& record_enum(SettingType) {
  // The order must stay in step with kTitles in setting_type_title, which holds the same eight
  // types in another spelling.
  static const EnumShape shape{
      "SettingType",
      {"int", "float", "bool", "string", "enum", "vec_float", "vec_string", "vec_vec2"}};
  return shape;
}

const Shape& RejectedValue::record_shape() {
  using R = RejectedValue;
  // Pairs each text key with a member pointer. The compiler does not tie the two together, so
  // renaming a member leaves its key unchanged, while editing the string changes the key.
  static const auto shape =
      Shape::record<R>("RejectedValue", {field("key", &R::key), field("source_key", &R::source_key),
                                         field("value", &R::value), field("reason", &R::reason),
                                         field("detail", &R::detail)});
  return shape;
}

Value write_rejected_value(const RejectedValue& r) { return to_value(r); }

std::string_view setting_type_title(SettingType t) {
  static constexpr std::string_view kTitles[] = {"Int",  "Float",    "Bool",      "String",
                                                 "Enum", "VecFloat", "VecString", "VecVec2"};
  // The enum value is the index, so t must be one of the eight types: position 5, "vec_float"
  // above, gives "VecFloat". The returned view stays valid because the table is static.
  return kTitles[static_cast<std::size_t>(t)];
}

}  // namespace record
