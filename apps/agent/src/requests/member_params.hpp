#pragma once
// Parameters of the methods that answer each member's failure with a text of their own ("invalid
// scope", "missing key", "tar_path required"): the settings, preset, history, bundle, window,
// confirmation, catalog import, print record and traceability methods. Each is a record of
// members (requests::Member) that never fails to read; the handler checks the members in its own
// order.
//
// Forms only: whether an id names a preset, a path a readable file or a serial a known part is
// for the handlers to say.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "requests/member.hpp"
#include "requests/preset_params.hpp"

namespace requests {

// The longest lists these methods take (README, "Bounds").
inline constexpr std::size_t kMaxBatchWrites = 10'000;
inline constexpr std::size_t kMaxListedHashes = 1000;
inline constexpr std::size_t kMaxSuggestionEvidence = 100;
inline constexpr std::size_t kMaxSyncedObjects = 1000;
// A preset selection names three presets and a spool; more members than this are no selection.
inline constexpr std::size_t kMaxPresetSelection = 64;

// The `presets` member of the slicing, resolving and confirming methods.
using PresetSelection =
    Member<record::AtMostEntries<std::map<std::string, record::Value>, kMaxPresetSelection>>;

// setting.set.
struct SettingSetParams {
  Member<record::SettingScope> scope;
  Member<std::string> key;
  Member<record::Value> value;
  Member<std::uint32_t> slot_idx;
  Member<std::string> origin;
  static const record::Shape& record_shape();
};

// setting.apply_batch.
struct ApplyBatchParams {
  Member<record::AtMost<BatchWrite, kMaxBatchWrites>> writes;
  static const record::Shape& record_shape();
};

// preset.list.
struct PresetListParams {
  Member<record::PresetSource> source;
  Member<record::SettingScope> scope;
  Member<bool> include_deleted;
  static const record::Shape& record_shape();
};

// preset.activate.
struct PresetActivateParams {
  Member<record::SettingScope> scope;
  Member<std::string> id;
  static const record::Shape& record_shape();
};

// The methods that name one preset: preset.export_user, preset.resolve_assets.
struct PresetIdMember {
  Member<std::string> id;
  static const record::Shape& record_shape();
};

// preset.update_user and preset.unset_user (which reads no value).
struct PresetValueParams {
  Member<std::string> id;
  Member<std::string> key;
  Member<record::Value> value;
  static const record::Shape& record_shape();
};

// preset.rename_user.
struct PresetRenameParams {
  Member<std::string> id;
  Member<std::string> display_name;
  static const record::Shape& record_shape();
};

// preset.delete_user.
struct PresetDeleteParams {
  Member<std::string> id;
  Member<bool> detach_heirs;
  static const record::Shape& record_shape();
};

// preset.create_derived.
struct PresetDeriveParams {
  Member<std::string> parent_id;
  Member<record::PresetKind> kind;
  Member<std::string> display_name;
  Member<bool> preserve_locks;
  static const record::Shape& record_shape();
};

// preset.import_external.
struct PresetImportParams {
  Member<record::ExternalFormat> source_format;
  Member<record::PresetKind> kind;
  Member<std::string> path;
  Member<std::string> base_id;
  Member<std::string> display_name;
  static const record::Shape& record_shape();
};

// preset.clear_asset and preset.import_asset (which also names the file).
struct PresetAssetParams {
  Member<std::string> id;
  Member<record::PresetAssetKind> asset_kind;
  Member<std::string> path;
  static const record::Shape& record_shape();
};

// history.revert_event: expect_current may be null (the key was unset) but not left out.
struct RevertEventParams {
  Member<std::string> event_id;
  Member<record::Value> expect_current;
  static const record::Shape& record_shape();
};

// bundle.rollback.
struct RollbackParams {
  Member<std::string> snapshot_ts;
  static const record::Shape& record_shape();
};

// bundle.import_local.
struct ImportLocalParams {
  Member<std::string> tar_path;
  Member<std::string> sig_path;
  static const record::Shape& record_shape();
};

// bundle.preview_apply.
struct PreviewApplyParams {
  Member<std::string> bundle_id;
  static const record::Shape& record_shape();
};

// bundle.purge_snapshots: a count that is no integer from 0 to 2^64 - 1 is the default.
struct PurgeSnapshotsParams {
  Member<std::uint64_t> keep_count;
  Member<std::uint64_t> older_than_days;
  static const record::Shape& record_shape();
};

// agent.window.answer: the answer is any value, none being null.
struct WindowAnswerParams {
  Member<std::string> request_id;
  Member<record::Value> answer;
  static const record::Shape& record_shape();
};

// The preset selection of agent.print.request_confirm, read before the rest of its params.
struct ConfirmPresetsParams {
  PresetSelection presets;
  static const record::Shape& record_shape();
};

// agent.catalog.import_profile.
struct CatalogImportParams {
  Member<std::string> package_uuid;
  static const record::Shape& record_shape();
};

// agent.print_records.by_hash.
struct PrintRecordHashesParams {
  Member<record::AtMost<std::string, kMaxListedHashes>> gcode_sha256;
  static const record::Shape& record_shape();
};

// agent.print_records.get.
struct PrintRecordIdParams {
  Member<std::string> id;
  static const record::Shape& record_shape();
};

// suggestion.get, suggestion.accept and suggestion.reject: the suggestion's ULID.
struct SuggestionIdParams {
  Member<std::string> id;
  static const record::Shape& record_shape();
};

// suggestion.list and ai.list_suggestions: the filter.
struct SuggestionListParams {
  Member<record::SuggestionStatus> status;
  Member<std::string> target_preset_id;
  Member<std::string> target_key;
  Member<bool> include_terminal;
  static const record::Shape& record_shape();
};

// suggestion.commit_overlay.
struct CommitOverlayParams {
  Member<record::SettingScope> scope;
  Member<std::string> mode;
  Member<std::string> new_display_name;
  static const record::Shape& record_shape();
};

// ai.read_event_log.
struct EventLogParams {
  Member<std::uint64_t> limit;
  static const record::Shape& record_shape();
};

// ai.propose_suggestion.
struct ProposeSuggestionParams {
  Member<std::string> target_preset_id;
  Member<std::string> target_key;
  Member<record::Value> suggested_value;
  Member<double> confidence;
  Member<std::string> reason;
  Member<record::AtMost<record::Value, kMaxSuggestionEvidence>> evidence;
  Member<std::string> created_by;
  Member<std::int64_t> ttl_seconds;
  static const record::Shape& record_shape();
};

// The active_set.* methods: an index is a non-negative integer of at most 32 bits; anything else
// counts as missing.
//
// active_set.set_slot.
struct SetSlotParams {
  Member<std::uint32_t> slot_idx;
  Member<std::string> extruder_preset_id;
  Member<std::string> filament_preset_id;
  Member<std::string> binding_origin;
  static const record::Shape& record_shape();
};

// active_set.set_spool.
struct SetSpoolParams {
  Member<std::uint32_t> spool_idx;
  Member<std::string> filament_preset_id;
  Member<std::uint32_t> head_idx;
  Member<std::string> machine_slot;
  Member<std::string> binding_origin;
  static const record::Shape& record_shape();
};

// active_set.set_print_head.
struct SetPrintHeadParams {
  Member<std::uint32_t> head;
  static const record::Shape& record_shape();
};

// active_set.set_spool_count and active_set.set_extruder_count.
struct ActiveSetCountParams {
  Member<std::uint32_t> count;
  static const record::Shape& record_shape();
};

// active_set.sync_spools_from_machine: the printer's objects as the interface read them.
struct SyncSpoolsParams {
  Member<record::AtMost<Member<std::string>, kMaxSyncedObjects>>
      objects;  // its names; an entry of another kind is none
  Member<record::Value> config_settings;
  Member<record::Value> status;
  static const record::Shape& record_shape();
};

// active_set.clone_spool_color.
struct CloneSpoolColorParams {
  Member<std::string> filament_preset_id;
  Member<std::string> color;
  static const record::Shape& record_shape();
};

// The presets member of the slicing and resolving methods.
struct SlicePresetMembers {
  Member<std::string> machine_preset_id;
  Member<std::string> process_preset_id;
  Member<std::string> filament_preset_id;
  Member<std::uint32_t> filament_spool_idx;
  static const record::Shape& record_shape();
};

// The members the slicing and resolving methods share (agent.slice.file, profile.resolve*);
// presets is read only when it is an object.
struct SliceMembers {
  PresetSelection presets;
  Member<std::string> printer_id;
  Member<bool> allow_nozzle_mismatch;
  Member<std::string> job_id;
  Member<std::string> input;
  Member<std::string> output;
  Member<std::string> print_to;
  static const record::Shape& record_shape();
};

// printer.list_calibration.
struct CalibrationListParams {
  Member<std::string> printer_id;
  static const record::Shape& record_shape();
};

// printer.set_calibration.
struct CalibrationSetParams {
  Member<std::string> printer_id;
  Member<std::string> key;
  Member<std::int32_t> slot_idx;
  Member<record::Value> value;
  Member<std::string> measured_by;
  Member<std::string> wizard_run_id;
  static const record::Shape& record_shape();
};

// printer.clear_calibration.
struct CalibrationClearParams {
  Member<std::string> printer_id;
  Member<std::string> key;
  Member<std::int32_t> slot_idx;
  static const record::Shape& record_shape();
};

// profile.diff.
struct ProfileDiffParams {
  Member<std::string> a;
  Member<std::string> b;
  static const record::Shape& record_shape();
};

// profile.suggest_settings_for_symptom.
struct SymptomParams {
  Member<std::string> failure_mode;
  static const record::Shape& record_shape();
};

// The member profile.resolve reads beside the slicing members: the filament context the
// interface showed last.
struct ResolveContextParams {
  Member<record::Value> filament_context;
  static const record::Shape& record_shape();
};

// filament_catalog.list.
struct FilamentCatalogListParams {
  Member<bool> include_deleted;
  static const record::Shape& record_shape();
};

// filament_catalog.get.
struct FilamentCatalogGetParams {
  Member<std::string> key;
  static const record::Shape& record_shape();
};

// filament_catalog.link_preset and .unlink_preset (which reads no key).
struct FilamentCatalogLinkParams {
  Member<std::string> preset_id;
  Member<std::string> key;
  static const record::Shape& record_shape();
};

// filament_catalog.update_physics.
struct FilamentPhysicsParams {
  Member<std::string> key;
  Member<record::Value> physics;
  Member<std::string> preset_id;
  static const record::Shape& record_shape();
};

// agent.catalog.list_profiles: the search text.
struct CatalogListParams {
  Member<std::string> q;
  static const record::Shape& record_shape();
};

// agent.catalog.rate_profile.
struct RateProfileParams {
  Member<std::string> package_uuid;
  Member<std::uint8_t> stars;
  static const record::Shape& record_shape();
};

// agent.catalog.publish_filament_profile.
struct PublishProfileParams {
  Member<std::string> preset_uuid;
  static const record::Shape& record_shape();
};

// The rx517.* methods. The passport and calibration documents are read by the store, so any
// value (null too) is passed on as given.
//
// rx517.passport.get.
struct Rx517MachineParams {
  Member<std::string> machine_id;
  static const record::Shape& record_shape();
};

// rx517.passport.save.
struct Rx517PassportParams {
  Member<record::Value> passport;
  static const record::Shape& record_shape();
};

// rx517.machine_calibration.save and rx517.material_calibration.save.
struct Rx517CalibrationParams {
  Member<record::Value> calibration;
  static const record::Shape& record_shape();
};

// rx517.machine_calibration.activate, rx517.material_calibration.get and .activate.
struct Rx517IdParams {
  Member<std::string> id;
  static const record::Shape& record_shape();
};

// rx517.machine_calibration.get_active.
struct Rx517MachineHardwareParams {
  Member<std::string> machine_id;
  Member<std::string> hardware_id;
  Member<double> nozzle_mm;
  static const record::Shape& record_shape();
};

// rx517.material_calibration.get_active and .list (where each member is a filter).
struct Rx517MaterialHardwareParams {
  Member<std::string> machine_id;
  Member<std::string> material_id;
  Member<std::string> hardware_id;
  Member<double> nozzle_mm;
  static const record::Shape& record_shape();
};

// An entry of a list of caller files: an object whose text "path" names a file. An entry of
// another kind, or without a text path, names none; a list that is no list names none.
using CallerFileEntry = Member<std::map<std::string, Member<std::string>>>;
using CallerFileList = Member<std::vector<CallerFileEntry>>;

// The members the traceability methods read themselves; the rest of their params travel on
// whole to the evidence and preparation work.
//
// agent.traceability.evidence, .capture_evidence (the only one that reads objects),
// .finish_evidence and .export_evidence.
struct EvidenceParams {
  CallerFileList objects;  // the meshes of a capture
  Member<std::string> dest_path;
  static const record::Shape& record_shape();
};

// agent.traceability.prepare.
struct PrepareRunParams {
  Member<std::map<std::string, CallerFileList>> evidence;  // only its log_files are read here
  Member<std::string> capture_id;
  Member<std::string> gcode_path;
  Member<std::map<std::string, record::Value>> preparation;
  static const record::Shape& record_shape();
};

// agent.traceability.ensure_part.
struct EnsurePartParams {
  Member<std::string> name;
  static const record::Shape& record_shape();
};

// agent.traceability.find.
struct FindInstanceParams {
  Member<std::string> serial;
  static const record::Shape& record_shape();
};

}  // namespace requests
