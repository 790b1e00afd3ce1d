#pragma once
// The preset store: the one owner of the agent's profile data. It holds the presets read from
// the presets folder, the settings catalog, the key of the event chain, the AI overlay and its
// own database connection, each behind its own lock.
//
// Lock order, for any operation that needs several: catalog (shared), connection, presets,
// overlay. None is held across an await; reload never holds two at once (a reader may see the
// new presets with the old catalog for a moment).
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "profile/error.hpp"
#include "profile/event_log.hpp"
#include "profile/inheritance.hpp"
#include "profile/settings_schema.hpp"
#include "requests/preset_params.hpp"

namespace profile::store {

using requests::Preset;

struct PresetFilter {
  bool include_deleted = false;
  std::optional<record::PresetSource> source;  // none: any
  std::optional<record::PresetKind> kind;      // none: any
  bool accepts(const Preset& p) const;
};

class PresetStore {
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
  std::expected<void, ProfileError> reload();

  std::expected<Preset, ProfileError> get(const record::Uuid& id) const;
  std::vector<Preset> list_presets(const PresetFilter& filter) const;
  SettingsSchema settings_schema() const;
  // A copy of the whole presets map (soft-deleted presets included).
  PresetMap presets_snapshot() const;

  std::expected<AppendedEvent, ProfileError> append_event(const ProfileEvent& event,
                                                          const server::CallContext* call);
  std::expected<std::vector<EventSummary>, ProfileError> list_events(std::uint32_t limit);
  std::expected<std::vector<KeyTouch>, ProfileError> key_touches(std::uint32_t window_days,
                                                                 std::uint32_t bucket_minutes);

  const std::filesystem::path& presets_folder() const { return presets_; }
  const std::filesystem::path& state_folder() const { return state_; }
  const std::shared_ptr<db::SharedDb>& connection() const { return connection_; }
  const EventHmacKey& event_key() const { return key_; }

  // The AI overlay, by scope and key; read when settings are resolved.
  using Overlay = std::map<record::SettingScope, std::map<std::string, record::SettingValue>>;
  Overlay overlay() const;

  PresetStore(std::filesystem::path presets, std::filesystem::path state,
              std::shared_ptr<db::SharedDb> connection, EventHmacKey key, SettingsSchema catalog,
              PresetMap presets_map);

 private:
  std::filesystem::path presets_;
  std::filesystem::path state_;
  std::shared_ptr<db::SharedDb> connection_;
  EventHmacKey key_;
  mutable std::shared_mutex catalog_mutex_;
  SettingsSchema catalog_;
  mutable std::mutex presets_mutex_;
  PresetMap presets_map_;
  mutable std::mutex overlay_mutex_;
  Overlay overlay_;
};

// Scans the folder and builds the presets map against a catalog (the version check included).
std::expected<PresetMap, ProfileError> load_presets(const std::filesystem::path& presets,
                                                    const SettingsSchema& catalog);

// The model text is trimmed and lower-cased; an empty one matches every preset. A machine
// preset matches by printer_model, any other by compatible_printer_models; a preset without the
// field matches every model.
bool preset_matches_printer_model(const Preset& preset, std::string_view model);

}  // namespace profile::store
