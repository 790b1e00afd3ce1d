/*
 * Defines plain value types that carry preset data outwards, each with a static record_shape that
 * the codec uses to write it. PresetDto is filled from a stored preset by preset_to_dto,
 * PresetHealth from the validation counters, and NozzleSyncOutcome by the nozzle sync. The event
 * structs are small and independent, and PresetEvent holds exactly one of them at a time. A member
 * added here is not written until the matching shape in the source file names it.
 */
#pragma once
// The records of presets the profile side hands to the interface: a preset as shown with its
// health, the store's preset events, a preset in brief and the results of a batch of writes.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"
#include "requests/preset_params.hpp"

namespace profile::store {

using record::SettingValue;
using record::Uuid;

// How prints with a preset went; the same record is the preset's health statistics.
struct PresetHealth {
  std::uint32_t prints_total = 0;
  std::uint32_t prints_succeeded = 0;
  // A fraction from 0 to 1 for consistent counters, such as 0.75 for 3 of 4. The reading code puts
  // NaN here when there are no prints, so test for that before comparing.
  double success_rate = 0;
  // Empty when no mode has a count above zero, even if there were failures.
  std::optional<std::string> common_failure_mode;
  // Kept as the stored text and not parsed, unlike the DateTime members of PresetDto.
  std::optional<std::string> last_print_at;
  static const record::Shape& record_shape();
};
using PresetHealthStats = PresetHealth;
// A preset as the interface sees it: no archived values, with health and nozzle when known.
struct PresetDto {
  std::uint32_t schema_version = 0;
  record::Uuid id;
  record::PresetKind kind = record::PresetKind::Machine;
  record::PresetSource source = record::PresetSource::System;
  std::string vendor_id;
  std::string display_name;
  std::uint32_t version = 0;
  std::string bundle_version;
  std::optional<std::string> filament_catalog_key;
  std::optional<record::Uuid> inherits_id;
  std::optional<record::Uuid> derived_from;
  record::SettingValues values;
  std::map<std::string, record::LockLevel> locks;
  std::optional<std::string> printer_model;
  std::optional<std::vector<std::string>> compatible_printer_models;
  std::optional<requests::SourcePackageRef> source_package;
  // preset_to_dto fills this for each filament; for other kinds it stays empty unless the preset
  // has its own icon.
  std::optional<std::string> icon_svg;
  // Not part of the stored preset: empty after preset_to_dto until a caller sets it, as is
  // `nozzle`.
  std::optional<PresetHealth> health;
  std::optional<double> nozzle;
  std::optional<record::DateTime> deleted_at;
  record::DateTime created_at;
  record::DateTime updated_at;
  static const record::Shape& record_shape();
};
// The stored preset as shown; a filament without its own icon gets its material's icon.
PresetDto preset_to_dto(const requests::Preset& preset);
// Kept: the slot's nozzle already matches. Switched: another preset was bound. Missing: no
// candidate has the diameter. Failed: the reported diameter was unusable or the binding could not
// be written. Only Switched changes the slot.
enum class SyncResult : std::uint8_t { Kept, Switched, Missing, Failed };
const record::EnumShape& record_enum(SyncResult);
// What the sync did for one reported tool.
struct NozzleSyncOutcome {
  // The key as the printer gave it; "t1" goes with slot_idx 1.
  std::string tool;
  std::uint32_t slot_idx = 0;
  // Remains 0 when the printer reported no usable diameter, so 0 is not a measurement.
  double diameter_mm = 0;
  std::optional<std::string> nozzle_type;
  SyncResult result = SyncResult::Kept;
  // The binding after the sync: the new preset when switched, otherwise the one the slot had, or
  // none if it was unbound.
  std::optional<record::Uuid> extruder_preset_id;
  std::optional<std::string> extruder_display_name;
  static const record::Shape& record_shape();
};
// Carries the whole preset, so a listener need not read it back; PresetUpdated and PresetDeleted
// carry only its id.
struct PresetCreated {
  PresetDto preset;
  static const record::Shape& record_shape();
};
struct PresetUpdated {
  record::Uuid preset_id;
  // Optional, so a listener must handle an update that names no key.
  std::optional<std::string> key;
  std::string op;
  static const record::Shape& record_shape();
};
struct PresetDeleted {
  record::Uuid preset_id;
  static const record::Shape& record_shape();
};
struct PresetActivated {
  record::SettingScope scope = record::SettingScope::Process;
  std::optional<record::Uuid> id;
  std::optional<std::uint32_t> slot_idx;
  static const record::Shape& record_shape();
};
struct ExtruderCountChanged {
  std::uint32_t count = 0;
  std::uint32_t prev_count = 0;
  static const record::Shape& record_shape();
};
struct PrintHeadChanged {
  std::optional<std::uint32_t> head;
  std::optional<std::uint32_t> prev;
  static const record::Shape& record_shape();
};
struct NozzleSynced {
  std::string printer_id;
  // Can be empty, and can be shorter than the printer's tool list, since unrecognised heads
  // produce no outcome.
  std::vector<NozzleSyncOutcome> outcomes;
  static const record::Shape& record_shape();
};
struct SlotBindingChanged {
  std::uint32_t slot_idx = 0;
  std::optional<record::Uuid> extruder_preset_id;
  std::optional<record::Uuid> filament_preset_id;
  static const record::Shape& record_shape();
};
struct SpoolBindingChanged {
  std::uint32_t spool_idx = 0;
  std::optional<record::Uuid> filament_preset_id;
  std::optional<std::string> machine_slot;
  static const record::Shape& record_shape();
};
struct CalibrationChanged {
  std::string printer_id;
  std::string key;
  // Signed, unlike the slot indexes of the other records, so check the sign before using it as an
  // index.
  std::int32_t slot_idx = 0;
  std::string op;
  std::optional<std::string> wizard_run_id;
  static const record::Shape& record_shape();
};
struct LinkageBroken {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  std::vector<std::uint32_t> slots;
  static const record::Shape& record_shape();
};
struct SchemaMigrated {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t presets_split = 0;
  static const record::Shape& record_shape();
};
// Carries the two totals without the rate or the failure mode; those come from a PresetHealth.
struct PresetHealthChanged {
  record::Uuid preset_id;
  std::uint32_t prints_total = 0;
  std::uint32_t prints_succeeded = 0;
  static const record::Shape& record_shape();
};
struct PresetEvent {
  // The order matters: the tag list in PresetEvent::record_shape follows it. A default-constructed
  // event holds an empty PresetCreated.
  std::variant<PresetCreated, PresetUpdated, PresetDeleted, PresetActivated, ExtruderCountChanged,
               PrintHeadChanged, NozzleSynced, SlotBindingChanged, SpoolBindingChanged,
               CalibrationChanged, LinkageBroken, SchemaMigrated, PresetHealthChanged>
      event;
  static const record::Shape& record_shape();
};
struct PresetBrief {
  // Plain text here, not a Uuid as in PresetDto.
  std::string id;
  std::string name;
  record::PresetSource source = record::PresetSource::System;
  // Left out of the written record when absent, as is layer_height.
  std::optional<record::SettingValue> material_type;
  std::optional<record::SettingValue> layer_height;
  static const record::Shape& record_shape();
};
// One accepted write of a batch. preset_id is not optional: an applied write names the preset it
// went to.
struct AppliedWrite {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  record::Uuid preset_id;
  static const record::Shape& record_shape();
};
// The counterpart of AppliedWrite, with the same scope, key and slot to match it to its request,
// and a reason in place of the preset.
struct RejectedWrite {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  std::string reason;
  static const record::Shape& record_shape();
};

}  // namespace profile::store
