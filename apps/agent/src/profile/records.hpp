/*
 * Plain data structs that carry results out of the profile code. Each has a static record_shape()
 * that lists its members for the codec, so a change to a member has to be matched in its shape.
 * Small records nest into larger ones: a preset holds its health, a slice snapshot holds its
 * extruder slots, and an event wrapper holds one of several event structs in a variant. The
 * structs check nothing themselves. Their defaults only keep an unfilled record well defined, and
 * whoever fills one must keep related members in agreement.
 */
#pragma once
// The records the profile side hands to the interface: presets as shown, preset and suggestion
// events, resolved configurations and slice snapshots, active sets, calibration values, history
// and diff results and the assistant's setting records (the cloud catalog's documents are the
// NimbusWay client's, nimbusway/replies.hpp). Declared once each for the record codec; all of
// them are written into value trees (keys sorted).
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

namespace profile::dto {

using record::SettingValue;
using record::Uuid;

// How prints with a preset went; the same record is the preset's health statistics.
struct PresetHealth {
  std::uint32_t prints_total = 0;
  std::uint32_t prints_succeeded = 0;
  // Held beside the counts and not computed from them here, so code that changes prints_total or
  // prints_succeeded has to set the rate as well.
  double success_rate = 0;
  std::optional<std::string> common_failure_mode;
  std::optional<std::string> last_print_at;
  static const record::Shape& record_shape();
};
using PresetHealthStats = PresetHealth;

// A preset as the interface sees it: no archived values, with health and nozzle when known.
struct PresetDto {
  std::uint32_t schema_version = 0;
  Uuid id;
  // The defaults of kind and source are fillers: an untouched record claims to be a Machine preset
  // from System, so both must be set before it is handed on.
  record::PresetKind kind = record::PresetKind::Machine;
  record::PresetSource source = record::PresetSource::System;
  std::string vendor_id;
  std::string display_name;
  std::uint32_t version = 0;
  std::string bundle_version;
  std::optional<std::string> filament_catalog_key;
  std::optional<Uuid> inherits_id;
  std::optional<Uuid> derived_from;
  record::SettingValues values;
  // Kept apart from the values and keyed by text, so the type allows a lock on a key that has no
  // value here.
  std::map<std::string, record::LockLevel> locks;
  std::optional<std::string> printer_model;
  std::optional<std::vector<std::string>> compatible_printer_models;
  std::optional<requests::SourcePackageRef> source_package;
  // After preset_to_dto this is set for a filament preset; for the other kinds it may be empty.
  std::optional<std::string> icon_svg;
  std::optional<PresetHealth> health;
  // Like health, left empty by preset_to_dto; empty means not known and is different from a
  // diameter of 0.
  std::optional<double> nozzle;
  std::optional<record::DateTime> deleted_at;
  record::DateTime created_at;
  record::DateTime updated_at;
  static const record::Shape& record_shape();
};

// The stored preset as shown; a filament without its own icon gets its material's icon.
PresetDto preset_to_dto(const requests::Preset& preset);

// ---- preset and suggestion events ----

enum class SyncResult : std::uint8_t { Kept, Switched, Missing, Failed };
const record::EnumShape& record_enum(SyncResult);

// The result for one tool in a nozzle sync; NozzleSynced carries a list of these.
struct NozzleSyncOutcome {
  std::string tool;
  std::uint32_t slot_idx = 0;
  double diameter_mm = 0;
  std::optional<std::string> nozzle_type;
  // Starts as Kept, so a switch, a missing preset or a failure has to be set explicitly or it will
  // read as success.
  SyncResult result = SyncResult::Kept;
  std::optional<Uuid> extruder_preset_id;
  std::optional<std::string> extruder_display_name;
  static const record::Shape& record_shape();
};

struct PresetCreated {
  // The whole preset travels with the event, whereas an update or a deletion sends only the id.
  PresetDto preset;
  static const record::Shape& record_shape();
};
struct PresetUpdated {
  Uuid preset_id;
  // May be empty, so a reader cannot count on a key being named. The event does not carry the new
  // value either; that has to be read from the preset.
  std::optional<std::string> key;
  std::string op;
  static const record::Shape& record_shape();
};
struct PresetDeleted {
  Uuid preset_id;
  static const record::Shape& record_shape();
};
struct PresetActivated {
  record::SettingScope scope = record::SettingScope::Process;
  // May be empty, so a reader must cope with an activation that names no preset.
  std::optional<Uuid> id;
  std::optional<std::uint32_t> slot_idx;
  static const record::Shape& record_shape();
};
// Both counts are unsigned, so compare before subtracting: going from 4 to 2, count - prev_count
// gives 4294967294, not -2.
struct ExtruderCountChanged {
  std::uint32_t count = 0;
  std::uint32_t prev_count = 0;
  static const record::Shape& record_shape();
};
struct PrintHeadChanged {
  // Empty and 0 are different: 0 is a head's number, empty means no head. Test for presence, not
  // for a nonzero value.
  std::optional<std::uint32_t> head;
  std::optional<std::uint32_t> prev;
  static const record::Shape& record_shape();
};
struct NozzleSynced {
  std::string printer_id;
  std::vector<NozzleSyncOutcome> outcomes;
  static const record::Shape& record_shape();
};
struct SlotBindingChanged {
  std::uint32_t slot_idx = 0;
  std::optional<Uuid> extruder_preset_id;
  std::optional<Uuid> filament_preset_id;
  static const record::Shape& record_shape();
};
struct SpoolBindingChanged {
  std::uint32_t spool_idx = 0;
  std::optional<Uuid> filament_preset_id;
  std::optional<std::string> machine_slot;
  static const record::Shape& record_shape();
};
struct CalibrationChanged {
  std::string printer_id;
  std::string key;
  // Signed, unlike the slot_idx of the other events, and matched by PhysicalCalibrationDto.
  // Converting a negative one to std::uint32_t would wrap: -1 becomes 4294967295.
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
struct PresetHealthChanged {
  Uuid preset_id;
  std::uint32_t prints_total = 0;
  std::uint32_t prints_succeeded = 0;
  static const record::Shape& record_shape();
};

struct PresetEvent {
  // A default-made event already holds a PresetCreated with an unfilled preset, because a variant
  // starts with its first alternative. Assign the real event before passing it on.
  std::variant<PresetCreated, PresetUpdated, PresetDeleted, PresetActivated, ExtruderCountChanged,
               PrintHeadChanged, NozzleSynced, SlotBindingChanged, SpoolBindingChanged,
               CalibrationChanged, LinkageBroken, SchemaMigrated, PresetHealthChanged>
      event;
  static const record::Shape& record_shape();
};

// One suggested change; times are the texts the suggestion store keeps.
struct Suggestion {
  std::string id;
  std::optional<std::string> batch_id;
  Uuid target_preset_id;
  std::string target_key;
  // May be empty when there is no present value to show, while suggested_value is always part of
  // the record.
  std::optional<SettingValue> current_value;
  SettingValue suggested_value;
  double confidence = 0;
  std::string reason;
  std::vector<record::Value> evidence;  // as the proposer gave it
  record::SuggestionStatus status = record::SuggestionStatus::Pending;
  std::string created_at;
  std::string expires_at;
  std::string created_by;
  std::optional<std::string> decision_at;
  std::optional<std::string> superseded_by;
  static const record::Shape& record_shape();
};

struct SuggestionCreated {
  Suggestion suggestion;
  static const record::Shape& record_shape();
};
struct SuggestionDecided {
  std::string id;
  // Starts as Pending, which is no decision, so the sender has to set it.
  record::SuggestionStatus status = record::SuggestionStatus::Pending;
  static const record::Shape& record_shape();
};
struct SuggestionsCommitted {
  record::SettingScope scope = record::SettingScope::Process;
  std::vector<std::string> merged_keys;
  std::vector<std::string> skipped_keys;
  std::optional<Uuid> new_preset_id;
  static const record::Shape& record_shape();
};
struct SuggestionEvent {
  std::variant<SuggestionCreated, SuggestionDecided, SuggestionsCommitted> event;
  static const record::Shape& record_shape();
};

// ---- history, settings and slicing results ----

struct HistoryEvent {
  // Ids in the history records are text, not Uuid, and this one may be empty; check for it before
  // using the event as a restore point.
  std::optional<std::string> event_id;
  std::string preset_id;
  std::string key;
  std::optional<SettingValue> value;
  static const record::Shape& record_shape();
};
struct InheritedValue {
  SettingValue value;
  std::optional<std::string> preset_id;
  std::optional<std::string> preset_name;
  static const record::Shape& record_shape();
};
// One stretch of a key's history, with a value that held between two times. Either end may be
// empty, and so may the value, which is not the same as a value that is zero or false.
struct KeyTimelineEntry {
  std::optional<SettingValue> value;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool is_current = false;
  std::optional<std::string> restore_event_id;
  // False until set, so an entry nobody judged cannot be offered for restoring. Nothing ties it to
  // restore_event_id or to the reason, so set the three together.
  bool revertible = false;
  std::optional<std::string> not_revertible_reason;
  static const record::Shape& record_shape();
};
struct KeyTimeline {
  std::string preset_id;
  std::string preset_name;
  record::PresetSource preset_source = record::PresetSource::System;
  std::string key;
  std::optional<SettingValue> current;
  std::optional<InheritedValue> inherited;
  std::vector<KeyTimelineEntry> entries;
  static const record::Shape& record_shape();
};
struct SlotMismatch {
  std::uint32_t slot_idx = 0;
  record::SettingScope scope = record::SettingScope::Process;
  std::string preset_id;
  double expected = 0;
  double actual = 0;
  static const record::Shape& record_shape();
};
struct PresetBrief {
  std::string id;
  std::string name;
  record::PresetSource source = record::PresetSource::System;
  std::optional<SettingValue> material_type;
  std::optional<SettingValue> layer_height;
  static const record::Shape& record_shape();
};
// Both ends are required: leaving one unset reads as a limit of 0, so a range should be given only
// when both are known.
struct DescribedRange {
  double min = 0;
  double max = 0;
  static const record::Shape& record_shape();
};
struct SettingDescription {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  record::SettingType type = record::SettingType::Int;
  std::string label;
  std::string tooltip;
  std::optional<DescribedRange> range;
  std::optional<std::vector<std::string>> enum_values;
  // Written under the name "default", which is a C++ keyword and cannot name a member.
  SettingValue default_value;
  static const record::Shape& record_shape();
};
struct AppliedSettingChange {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  SettingValue value;
  std::string reason;
  std::string source;
  static const record::Shape& record_shape();
};

// ---- resolved configuration and slice snapshot ----

struct ResolvedValue {
  // A setting's final value together with where it came from. The two layer ids are optional and
  // independent in the type, so read `source` first and then the id that goes with it.
  SettingValue value;
  record::SourceLayer source = record::SourceLayer::User;
  std::optional<Uuid> layer_preset_id{};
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
  // Stored separately from the `extruders` list, and nothing here keeps the number and the list's
  // size in step.
  std::uint32_t extruder_count = 0;
  std::optional<std::string> active_printer_id;
  std::vector<SlotMismatch> nozzle_conflicts;
  std::vector<PrintHeadReroute> print_head_reroutes;
  static const record::Shape& record_shape();
};

// Extruder settings as typed members instead of a map of values. The optional ones separate "not
// given" from a real zero: a z_hop of 0 is a setting, an empty z_hop is none.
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
  std::optional<SettingValue> extruder_printable_area;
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
  // Plain values here, not ResolvedValue, so the source layer, lock level and linkage warning are
  // no longer available from the snapshot.
  record::SettingValues machine;
  record::SettingValues process;
  std::vector<record::SettingValues> filaments;
  // Shares its order with `filaments`, since print_head_spool is one position into both: a value
  // of 1 means extruders[1] and filaments[1]. Reordering or filtering one list alone would pair a
  // slot with the wrong filament.
  std::vector<ExtruderSlotConfig> extruders;
  ResolvedCalibrationConfigDto calibration;
  std::vector<RoleMappingEntry> role_mapping;
  std::optional<std::uint32_t> print_head;
  // With a print head: the position in `extruders` and `filaments` of the spool it prints with.
  std::optional<std::uint32_t> print_head_spool;
  std::vector<UnsupportedSetting> unsupported_settings;
  static const record::Shape& record_shape();
};

// ---- active set, calibration, suggestion and write results ----

struct ActiveSlotDto {
  std::uint32_t slot_idx = 0;
  std::optional<Uuid> extruder_preset_id;
  std::optional<Uuid> filament_preset_id;
  static const record::Shape& record_shape();
};
struct ActiveSpoolDto {
  std::uint32_t spool_idx = 0;
  std::optional<Uuid> filament_preset_id;
  // Spools have their own numbering, and several may name the same head, so spool_idx cannot stand
  // in for a head's number.
  std::uint32_t head_idx = 0;
  std::optional<std::string> machine_slot;
  record::BindingOrigin binding_origin = record::BindingOrigin::VendorDefault;
  static const record::Shape& record_shape();
};
struct ActiveSetDto {
  std::optional<Uuid> machine_preset_id;
  std::optional<Uuid> process_preset_id;
  std::vector<ActiveSlotDto> slots;
  // Starts at 1, as does spool_count, while the lists start empty. An unfilled set thus reports
  // one extruder and no slot, so do not index the lists by these counts without checking their
  // size.
  std::uint32_t extruder_count = 1;
  std::vector<ActiveSpoolDto> spools;
  std::uint32_t spool_count = 1;
  std::optional<std::uint32_t> print_head;
  std::string activated_at;
  static const record::Shape& record_shape();
};
struct PhysicalCalibrationDto {
  std::string printer_id;
  std::string key;
  std::int32_t slot_idx = 0;
  SettingValue value;
  std::string measured_at;
  std::string measured_by;
  std::optional<std::string> wizard_run_id;
  static const record::Shape& record_shape();
};
struct SymptomSuggestion {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  SettingValue current_value;
  record::LockLevel resolved_lock = record::LockLevel::Open;
  double rank = 0;
  // This record gives a direction to try, not a new value; unless one is set it asks only to
  // investigate.
  record::SuggestedDirection suggested_direction = record::SuggestedDirection::Investigate;
  std::string rationale;
  static const record::Shape& record_shape();
};
struct PresetDiffEntry {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  std::optional<SettingValue> a_value;
  std::optional<SettingValue> b_value;
  // Not optional, unlike the values: a side without a lock and a side explicitly Open look the
  // same in a diff.
  record::LockLevel a_lock = record::LockLevel::Open;
  record::LockLevel b_lock = record::LockLevel::Open;
  static const record::Shape& record_shape();
};
struct AppliedWrite {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  Uuid preset_id;
  static const record::Shape& record_shape();
};
// Names the reason but no preset, whereas AppliedWrite names the preset written to and needs no
// reason.
struct RejectedWrite {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  std::string reason;
  static const record::Shape& record_shape();
};

}  // namespace profile::dto
