#pragma once
// The preset store: the one owner of the agent's profile data. It holds the presets read from
// the presets folder, the settings catalog, the key of the event chain, the AI overlay and its
// own database connection, each behind its own lock.
//
// Lock order, for any operation that needs several: the writers' gate, catalog (shared),
// connection, presets, overlay. None is held across an await; reload never holds two at once (a
// reader may see the new presets with the old catalog for a moment).
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "profile/assets/asset_library.hpp"
#include "profile/assets/assets.hpp"
#include "profile/error.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/presets/reloadable_presets.hpp"
#include "profile/presets/writer_gate.hpp"
#include "profile/resolve/config.hpp"
#include "profile/resolve/nozzle_maps.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/store/records.hpp"
#include "profile/store/store_edit.hpp"
#include "profile/suggestions/suggestions.hpp"
#include "requests/preset_params.hpp"

namespace requests {
struct PrinterToolheads;
}

namespace profile::store {

using requests::Preset;

struct PresetFilter {
  bool include_deleted = false;
  std::optional<record::PresetSource> source{};  // none: any
  std::optional<record::PresetKind> kind{};      // none: any
  bool accepts(const Preset& p) const;
};

// A per-call replacement of the active presets; the filament goes to the named spool, or to the
// only spool of the set.
struct SlicePresetOverride {
  std::optional<record::Uuid> machine_preset_id;
  std::optional<record::Uuid> process_preset_id;
  std::optional<record::Uuid> filament_preset_id;
  std::optional<std::uint32_t> filament_spool_idx;
};

struct ExtruderCandidate {
  record::Uuid id;
  std::string display_name;
  std::vector<record::Uuid> ancestors;  // parent first, at most 16
  std::optional<double> nozzle;
  bool has_nozzle_diameter = false;
};

// Applies an override to a loaded active set; each given preset must exist and be of its kind.
std::expected<active_set::ActiveSet, ProfileError> resolve_extruder_slots(
    active_set::ActiveSet set, const presets::PresetMap& presets,
    const SlicePresetOverride& override_);

// The nozzle a preset is made for (process_for_nozzle, filament_for_nozzle, nozzle_diameter by
// kind; nearest in the chain, else the catalog default); none for a machine preset.
std::optional<double> preset_nozzle_diameter(const Preset& preset,
                                             const presets::PresetMap& presets,
                                             const settings::SettingsSchema& catalog);

// One translated setting handed over by the external import; `source_key` and `detail` are
// only carried into a skip note.
struct ImportEntry {
  std::string key;
  std::string source_key;
  std::string detail;
  record::SettingValue value;
};
struct ImportNote {
  std::string key;
  std::string source_key;
  std::string detail;
  std::string message;
  std::string kind;  // "locked_by_base" for the notes added here
};
struct FilamentImportRequest {
  std::string display_name;
  std::vector<ImportEntry> entries;
  std::optional<record::Uuid> base;
  presets::ProfileEventOp op = presets::ProfileEventOp::ImportOrca;
};
struct FilamentImport {
  record::Uuid id;
  std::size_t imported = 0;
  std::vector<ImportNote> notes;
};

// A slice resolution with what the print checks need beside it.
struct PrintResolution {
  active_set::ActiveSet set;  // after the override
  resolve::ResolvedConfig config;
  resolve::NozzleMaps nozzles;
};

// What PresetStore::write_to_scope wrote: the preset it wrote to, its writes as set_values
// answers them, and the events of a fork it made (PresetCreated, then PresetActivated or
// SlotBindingChanged), for the caller to send once the change stands.
struct ScopeWritten {
  record::Uuid target;
  ValuesWritten written;
  std::vector<PresetEvent> fork_events;
};

struct OverlayCommit {
  std::vector<std::string> merged_keys;
  std::vector<std::string> skipped_keys;
  std::optional<record::Uuid> new_preset_id;
};

class PresetStore : public presets::ReloadablePresets {
 public:
  // Opens the store at start-up: recovers an interrupted migration swap, prepares the folders
  // and the event key, installs missing shipped presets (a failure is only a warning), records
  // the shipped bundle, runs the initialisation, loads the catalog (the folder's
  // settings_schema.json when it loads, else the embedded one) and every preset file.
  static std::expected<std::shared_ptr<PresetStore>, ProfileError> open(
      const std::filesystem::path& presets, const std::filesystem::path& state,
      std::shared_ptr<db::SharedDb> connection);

  // Re-reads the catalog and the preset files after a bundle apply or rollback. On failure the
  // previous presets and catalog stay in force. The overlay, key and connection are untouched.
  // Called under hold_writers(), so that no write lands between the read and the swap.
  std::expected<void, ProfileError> reload() override;

  // For an operation that rewrites the profile root: returns once the writes of preset files
  // under way have ended, and holds new ones off until the hold is let go, so that none is lost
  // to the rewrite or to the reload after it. Reads go on meanwhile.
  presets::WriterGate::Hold hold_writers() override { return writers_.hold(); }

  std::expected<Preset, ProfileError> get(const record::Uuid& id) const;
  std::vector<Preset> list_presets(const PresetFilter& filter) const;
  settings::SettingsSchema settings_schema() const;
  // A copy of the catalog's first definition of `key`, for a check that needs that one alone.
  std::optional<settings::SettingDef> setting_def(std::string_view key) const;
  // A copy of the whole presets map (soft-deleted presets included).
  presets::PresetMap presets_snapshot() const;

  const std::filesystem::path& presets_folder() const { return presets_; }
  const std::filesystem::path& state_folder() const { return state_; }
  // The rows kept beside the preset files (the active set, suggestions, the event log, measured
  // calibration, preset health) are read and written by their own modules on this connection,
  // under its lock; a caller never holds that lock across a call into the store, which takes it.
  const std::shared_ptr<db::SharedDb>& connection() const { return connection_; }
  const presets::EventHmacKey& event_key() const { return key_; }

  // The AI overlay, by scope and key; read when settings are resolved.
  using Overlay = resolve::AiOverlay;
  Overlay overlay() const;

  // ---- Editing (store_edit.cpp, store_create.cpp, store_delete.cpp) ----
  // Every change is written with store_write's one pattern: events in one transaction, file,
  // commit, then the map. `client` is where the change comes from (null: background work).
  std::expected<std::string, ProfileError> set_value(const record::Uuid& id, const std::string& key,
                                                     const record::SettingValue& value,
                                                     WriteCaller caller,
                                                     const SetValueOptions& options,
                                                     const EditClient* client = nullptr);
  // Several keys of one preset, each checked and recorded as set_value would one after the
  // other (an event and a version each, in order), written as one change: one file, one commit.
  // A write refused by its checks stores the writes before it and is named in `refused`; a
  // failed file write or commit stores none of them.
  std::expected<ValuesWritten, ProfileError> set_values(const record::Uuid& id,
                                                        std::span<const ValueWrite> writes,
                                                        WriteCaller caller,
                                                        const EditClient* client = nullptr);
  // None when the preset had no own value for the key (nothing written).
  std::expected<std::optional<std::string>, ProfileError> unset_value(
      const record::Uuid& id, const std::string& key, WriteCaller caller,
      const SetValueOptions& options, const EditClient* client = nullptr);
  std::expected<void, ProfileError> rename_preset(const record::Uuid& id, const std::string& name,
                                                  const EditClient* client = nullptr);
  std::expected<void, ProfileError> activate_preset(record::PresetKind kind,
                                                    const std::optional<record::Uuid>& id,
                                                    const EditClient* client = nullptr);
  std::expected<void, ProfileError> save_preset(const Preset& preset,
                                                const EditClient* client = nullptr);
  std::expected<void, ProfileError> link_filament_catalog(const record::Uuid& id,
                                                          const std::optional<std::string>& key,
                                                          const EditClient* client = nullptr);
  std::optional<std::uint32_t> machine_extruder_count(const record::Uuid& id) const;
  // A person's writes (through `client`) to the preset that supplies a setting scope (and head):
  // `resolved`, the preset the caller found for it. A user preset is written as set_values
  // writes it. A shipped one is forked into a user preset "<name> (custom)", which is made the
  // scope's active preset (for Filament and Extruder: bound to the head, slot 0 when none), and
  // the fork, its activation and the writes are one change: one transaction, one file. A change
  // that fails, or whose first write is refused, leaves no fork. When another call forked
  // `resolved` and made the fork active meanwhile, the writes go to that fork.
  std::expected<ScopeWritten, ProfileError> write_to_scope(
      record::SettingScope scope, std::optional<std::uint32_t> slot, const record::Uuid& resolved,
      std::span<const ValueWrite> writes, const SetValueOptions& options, const EditClient* client);

  std::expected<record::Uuid, ProfileError> create_preset(const record::Uuid& parent,
                                                          record::PresetKind kind,
                                                          const std::string& name,
                                                          const EditClient* client = nullptr);
  std::expected<record::Uuid, ProfileError> derive_preset(const record::Uuid& parent,
                                                          record::PresetKind kind,
                                                          const std::string& name,
                                                          const EditClient* client = nullptr);
  std::expected<record::Uuid, ProfileError> clone_user_preset(const record::Uuid& source,
                                                              const std::string& name,
                                                              const EditClient* client = nullptr);
  // A filament profile read by the external import: the entries the base locks (CalibrationOnly
  // or above) are left out and noted; the rest become the new preset's own values.
  std::expected<FilamentImport, ProfileError> import_filament_file(
      const FilamentImportRequest& request, const EditClient* client = nullptr);
  // The detached heirs, by id.
  std::expected<std::vector<record::Uuid>, ProfileError> delete_preset(
      const record::Uuid& id, bool detach_heirs, const EditClient* client = nullptr);

  // ---- Resolution (store_resolve.cpp) ----
  std::expected<resolve::ResolvedMap, ProfileError> flat_map(
      const resolve::PresetSelection& selection) const;
  // The active set after the override, and its configuration. With a printer id its measured
  // calibration takes part.
  std::expected<std::pair<active_set::ActiveSet, resolve::ResolvedConfig>, ProfileError>
  resolve_slice_config(const std::optional<std::string>& printer_id,
                       const SlicePresetOverride& override_) const;
  std::expected<resolve::ResolvedConfig, ProfileError> resolve_slice_config_for_slicing(
      const std::optional<std::string>& printer_id, const SlicePresetOverride& override_) const;
  std::expected<std::pair<resolve::ResolvedConfig, resolve::NozzleMaps>, ProfileError>
  resolve_slice_config_with_nozzles(const std::optional<std::string>& printer_id,
                                    const SlicePresetOverride& override_) const;
  std::expected<PrintResolution, ProfileError> resolve_slice_config_for_print(
      const std::optional<std::string>& printer_id, const SlicePresetOverride& override_) const;
  // Every head's extruder preset and every spool's filament preset must be meant for the
  // machine's printer model (a preset without a model list fits any); PresetNotForMachine names
  // the first that is not. Without a machine or its model there is nothing to check.
  std::expected<void, ProfileError> check_presets_fit_machine(
      const active_set::ActiveSet& set) const;
  std::vector<std::optional<double>> preset_nozzles(const std::vector<Preset>& presets) const;
  std::vector<ExtruderCandidate> extruder_presets(std::string_view printer_model) const;

  // ---- Nozzle synchronisation (nozzle_sync.cpp) ----
  // Binds each head of the active set to an extruder preset made for the nozzle the printer
  // reports (within 0.01 mm), preferring the nearest relative of the head's current preset. Only
  // for the maker's own machine model; any other machine gives an empty list.
  std::expected<std::vector<NozzleSyncOutcome>, ProfileError> sync_nozzles_with_printer(
      const requests::PrinterToolheads& toolheads);

  // ---- Bed assets (store_assets.cpp) ----
  // Only a user machine preset takes an asset; the copy is removed again when the value write is
  // refused, and the file it replaces is deleted once no preset names it any more.
  std::expected<assets::BedAssetInfo, ProfileError> import_bed_asset(
      const record::Uuid& id, record::PresetAssetKind kind, const std::filesystem::path& source,
      const EditClient* client = nullptr);
  std::expected<void, ProfileError> clear_bed_asset(const record::Uuid& id,
                                                    record::PresetAssetKind kind,
                                                    const EditClient* client = nullptr);
  // A machine preset's two assets, each taken along its inherits chain.
  std::expected<assets::BedVisualAssets, ProfileError> bed_assets(const record::Uuid& id) const;
  // Every machine preset: the user files on disk (deleted ones too), overlaid by the map's.
  std::expected<presets::PresetMap, ProfileError> all_machine_presets() const;
  // Best effort: deletes the old file unless some preset still names it as its own value.
  void remove_replaced_bed_asset(const record::Uuid& id, record::PresetAssetKind kind,
                                 const std::string& old_asset_id) const;
  std::expected<std::vector<assets::asset_library::LibraryGroup>, ProfileError> asset_library()
      const;

  // ---- AI overlay (ai_overlay.cpp) ----
  // Stages an accepted value under (scope, key). Refused: unknown keys, the macros group,
  // physical-only keys and keys the scope's active preset locks against the assistant.
  std::expected<void, ProfileError> validate_ai_overlay(record::SettingScope scope,
                                                        const std::string& key,
                                                        const record::SettingValue& value,
                                                        const std::string& suggestion_id);
  // Writes the scope's staged values into its active preset (no name: merge, keeping the
  // user's own values; a system preset gets a "<name> (AI tuned)" child) or into a new child of
  // that name. Clears only the entries it took; one staged meanwhile stays.
  std::expected<OverlayCommit, ProfileError> commit_overlay(
      record::SettingScope scope, const std::optional<std::string>& new_display_name,
      const EditClient* client = nullptr);
  void clear_ai_overlay(record::SettingScope scope);
  // The two halves of validate_ai_overlay, for a caller that must record the decision between
  // the check and the staging.
  std::expected<void, ProfileError> check_ai_overlay(record::SettingScope scope,
                                                     const std::string& key,
                                                     const record::SettingValue& value);
  void stage_ai_overlay(record::SettingScope scope, const std::string& key,
                        const record::SettingValue& value, const std::string& suggestion_id);

 private:
  // Redraws the standard icons of a filament preset and of the heirs that take its type; run
  // with the connection and presets locks held.
  void redraw_filament_icons(const record::Uuid& id);
  std::expected<ValuesWritten, ProfileError> write_values(const record::Uuid& id,
                                                          std::span<const ValueWrite> writes,
                                                          WriteCaller caller,
                                                          const SetValueOptions& options,
                                                          const EditClient* client);
  // Value writes to `id` checked one after the other on a copy of it, with their events; run
  // under the catalog, connection and presets locks.
  struct StagedValues {
    Preset* stored = nullptr;
    std::optional<Preset> next;
    std::vector<presets::ProfileEvent> events;
    std::optional<ProfileError> refused;
    bool filament_type = false;
  };
  StagedValues stage_values(const record::Uuid& id, std::span<const ValueWrite> writes,
                            WriteCaller caller, const SetValueOptions& options);
  // write_values' change, its locks held by the caller.
  std::expected<ValuesWritten, ProfileError> write_values_locked(
      db::Connection& conn, const record::Uuid& id, std::span<const ValueWrite> writes,
      WriteCaller caller, const SetValueOptions& options, const EditClient* client);
  // The fork of write_to_scope, its locks held by the caller.
  std::expected<ScopeWritten, ProfileError> fork_and_write(
      db::Connection& conn, record::SettingScope scope, std::optional<std::uint32_t> slot,
      const Preset& parent, std::span<const ValueWrite> writes, WriteCaller caller,
      const SetValueOptions& options, const EditClient* client);
  // A new user child of `parent`, not stored yet; the catalog lock is held by the caller.
  Preset child_of(const Preset& parent, const std::string& name, bool keep_locks) const;
  std::expected<record::Uuid, ProfileError> make_child(const record::Uuid& parent,
                                                       record::PresetKind kind,
                                                       const std::string& name, bool keep_locks,
                                                       const EditClient* client);
  std::expected<record::Uuid, ProfileError> insert_new(Preset preset, presets::ProfileEventOp op,
                                                       const EditClient* client);

 public:
  PresetStore(std::filesystem::path presets, std::filesystem::path state,
              std::shared_ptr<db::SharedDb> connection, presets::EventHmacKey key,
              settings::SettingsSchema catalog, presets::PresetMap presets_map);

 private:
  std::filesystem::path presets_;
  std::filesystem::path state_;
  std::shared_ptr<db::SharedDb> connection_;
  presets::EventHmacKey key_;
  mutable std::shared_mutex catalog_mutex_;
  settings::SettingsSchema catalog_;
  mutable std::mutex presets_mutex_;
  presets::PresetMap presets_map_;
  mutable std::mutex overlay_mutex_;
  Overlay overlay_;
  // Entered first, before any lock above, by every operation that writes a preset file.
  presets::WriterGate writers_;
};

// Scans the folder and builds the presets map against a catalog (the version check included).
std::expected<presets::PresetMap, ProfileError> load_presets(
    const std::filesystem::path& presets, const settings::SettingsSchema& catalog);

// A printer model as presets name it: trimmed of white space and lower-cased with the full Unicode
// case mapping ("ТЕСТ Printer" is "тест printer"), as the preset files store their models.
std::string printer_model_key(std::string_view model);

// The model text is trimmed and lower-cased; an empty one matches every preset. A machine
// preset matches by printer_model, any other by compatible_printer_models; a preset without the
// field matches every model.
bool preset_matches_printer_model(const Preset& preset, std::string_view model);

}  // namespace profile::store
