#pragma once
// The agent's small enumerations and their one text form each. Enumerators are in declaration
// order: the order of the names in "unknown variant" errors, and for LockLevel the order of
// strictness (a later level is a stricter lock).
//
//   record::enum_text(record::JobState::Canceled)          -> "canceled"
//   record::parse_enum<record::PresetKind>("Machine")      -> PresetKind::Machine
//   a record field of one of these types reads and writes its text.
#include <cstdint>

#include "record/record.hpp"

namespace record {

enum class PresetKind : std::uint8_t { Machine, Process, Filament, Extruder };
enum class PresetSource : std::uint8_t { System, User };
enum class SettingScope : std::uint8_t { Process, Filament, Machine, Extruder };
// The kind of preset that holds a setting of `scope`.
constexpr PresetKind preset_kind(SettingScope scope) {
  switch (scope) {
    case SettingScope::Process: return PresetKind::Process;
    case SettingScope::Filament: return PresetKind::Filament;
    case SettingScope::Machine: return PresetKind::Machine;
    case SettingScope::Extruder: return PresetKind::Extruder;
  }
  return PresetKind::Process;
}
enum class LockLevel : std::uint8_t { Open, UserLocked, CalibrationOnly, FullyLocked };
enum class SourceLayer : std::uint8_t {
  LibslicrDefault,
  VendorBase,
  VendorOverride,
  PhysicalCalibration,
  AiSuggestion,
  FilamentCrossScopeOverride,
  User
};
enum class FailureMode : std::uint8_t {
  Stringing,
  BedAdhesionFailure,
  Warping,
  UnderExtrusion,
  OverExtrusion,
  LayerSeparation,
  Blob,
  Pillowing,
  GhostingRinging,
  SaggingOverhangs,
  NozzleClog,
  DimensionalAccuracy,
  SurfaceFinish,
  SupportRemovalDifficulty,
  ToolchangeOoze,
  WrongMaterialSettings,
  FanCoolingInsufficient,
  ChamberControlFault
};
enum class CrossScopeBind : std::uint8_t { Direct, BySlot };
enum class IdexLinkage : std::uint8_t { Synced, Independent };
enum class PresetAssetKind : std::uint8_t { BedModelStl, BedOverlaySvg };
enum class BindingOrigin : std::uint8_t { AutoFromMachine, User, VendorDefault };
enum class SuggestedDirection : std::uint8_t { Increase, Decrease, Toggle, Investigate };
enum class ChangeSource : std::uint8_t { Author, Assistant };
enum class FilamentCatalogSource : std::uint8_t { System, User };
enum class SliceJobState : std::uint8_t { Slicing, Completed, Failed, Canceled };
enum class JobState : std::uint8_t {
  Queued,
  Uploading,
  Uploaded,
  Printing,
  Paused,
  Completed,
  Failed,
  Canceled
};
enum class PrinterState : std::uint8_t { Disconnected, Idle, Printing, Paused, Error };
enum class SlotPresence : std::uint8_t { Present, Empty, Unknown };
enum class FilamentSystemKind : std::uint8_t { QidiBox, Tessivar };
enum class HotendFields : std::uint8_t { Editable, CoreOutdated, NotQuillfen, Unreadable };
enum class SuggestionStatus : std::uint8_t { Pending, Accepted, Rejected, Expired, Superseded };
enum class RejectReason : std::uint8_t {
  Unparseable,
  OutOfRange,
  NotInList,
  Invalid,
  PhysicalOnly,
  Locked
};
enum class ThresholdOp : std::uint8_t { GreaterThan, LessThan, Equal };
enum class AdjustableParameter : std::uint8_t {
  NozzleTemp,
  BedTemp,
  ChamberTemp,
  FlowRate,
  PrintSpeed,
  FanSpeed
};
enum class ExternalFormat : std::uint8_t { Orca, Prusa };
enum class SettingType : std::uint8_t {
  Int,
  Float,
  Bool,
  String,
  Enum,
  VecFloat,
  VecString,
  VecVec2
};

const EnumShape& record_enum(PresetKind);
const EnumShape& record_enum(PresetSource);
const EnumShape& record_enum(SettingScope);
const EnumShape& record_enum(LockLevel);
const EnumShape& record_enum(SourceLayer);
const EnumShape& record_enum(FailureMode);
const EnumShape& record_enum(CrossScopeBind);
const EnumShape& record_enum(IdexLinkage);
const EnumShape& record_enum(PresetAssetKind);
const EnumShape& record_enum(BindingOrigin);
const EnumShape& record_enum(SuggestedDirection);
const EnumShape& record_enum(ChangeSource);
const EnumShape& record_enum(FilamentCatalogSource);
const EnumShape& record_enum(SliceJobState);
const EnumShape& record_enum(JobState);
const EnumShape& record_enum(PrinterState);
const EnumShape& record_enum(SlotPresence);
const EnumShape& record_enum(FilamentSystemKind);
const EnumShape& record_enum(HotendFields);
const EnumShape& record_enum(SuggestionStatus);
const EnumShape& record_enum(RejectReason);
const EnumShape& record_enum(ThresholdOp);
const EnumShape& record_enum(AdjustableParameter);
const EnumShape& record_enum(ExternalFormat);
const EnumShape& record_enum(SettingType);

// One refused setting value of an imported profile; written, never read. Its object lists
// detail, key, reason, source_key and value.
struct RejectedValue {
  std::string key;
  std::string source_key;
  std::string value;
  RejectReason reason = RejectReason::Invalid;
  std::string detail;
  static const Shape& record_shape();
};
Value write_rejected_value(const RejectedValue& r);

// The capitalised form the setting value check names in its wrong-type error ("VecFloat").
std::string_view setting_type_title(SettingType t);

}  // namespace record
