/*
 * Brings the preset store up from its folders and database, reloads it, and answers reads from
 * memory. Opening runs in a fixed order under the connection lock: checks that may refuse the
 * store, recovery of unfinished work, installation and seeding, and last the catalog and presets.
 * Afterwards readers get copies made under the lock of the part they read, so a reload can replace
 * that part without leaving them a dangling reference.
 */
#include "profile/store/store.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "model_intake/text.hpp"
#include "profile/bundle/bootstrap.hpp"
#include "profile/migration/migration_v1_v2.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/presets/store_write.hpp"
#include "profile/store/init.hpp"

namespace profile::store {
namespace fs = std::filesystem;

bool PresetFilter::accepts(const Preset& p) const {
  if (!include_deleted && p.deleted_at) return false;
  if (source && p.source != *source) return false;
  if (kind && p.kind != *kind) return false;
  return true;
}

// All or nothing: one preset newer than the catalog fails the whole load. Against a catalog of
// version 2, a preset of version 2 or 1 passes and one of version 3 is refused.
std::expected<presets::PresetMap, ProfileError> load_presets(
    const fs::path& presets, const settings::SettingsSchema& catalog) {
  auto scanned = presets::scan_preset_files(presets, std::nullopt, std::nullopt, false);
  if (!scanned) return std::unexpected(scanned.error());
  for (const auto& p : *scanned) {
    if (p.schema_version > catalog.schema_version) {
      return std::unexpected(
          ProfileError::schema_version_mismatch(p.schema_version, catalog.schema_version));
    }
  }
  presets::PresetMap map;
  map.reserve(scanned->size());
  // When two files carry the same id, the one scanned later wins.
  for (auto& p : *scanned) map.insert_or_assign(p.id, std::move(p));
  return map;
}

PresetStore::PresetStore(fs::path presets, fs::path state, std::shared_ptr<db::SharedDb> connection,
                         presets::EventHmacKey key, settings::SettingsSchema catalog,
                         presets::PresetMap presets_map)
    : presets_(std::move(presets)),
      state_(std::move(state)),
      connection_(std::move(connection)),
      key_(key),
      catalog_(std::move(catalog)),
      presets_map_(std::move(presets_map)) {}

std::expected<std::shared_ptr<PresetStore>, ProfileError> PresetStore::open(
    const fs::path& presets, const fs::path& state, std::shared_ptr<db::SharedDb> connection) {
  auto conn = connection->lock();

  // Before the first write: a newer agent's store is left exactly as it is.
  if (auto newer = migration::newer_store(*conn)) {
    return std::unexpected(ProfileError::schema_migration_failed(*newer));
  }
  // Before anything creates the presets folder: a swap cut short must get its backup back.
  if (auto r = migration::recover_interrupted_swap(presets, state, *conn); !r) {
    return std::unexpected(r.error());
  }
  // Runs after the recovery, so it judges the folder with any backup restored, and before
  // prepare_store touches it.
  if (auto unknown = migration::unstamped_store(presets, *conn)) {
    return std::unexpected(ProfileError::schema_migration_failed(*unknown));
  }
  auto key = prepare_store(presets, state);
  if (!key) return std::unexpected(key.error());
  // Before anything reads or rewrites a preset file: a change committed just before a stop gets
  // its file, one that never committed leaves nothing.
  if (auto r = presets::finish_staged_changes(*conn, presets); !r)
    return std::unexpected(r.error());

  if (auto installed = install_shipped_presets(presets); !installed) {
    base::log::warn("shipped profiles were not installed", {{"error", installed.error().text()}});
  }
  // Unlike a failed installation above, a failure here ends the opening.
  if (auto seeded = bundle::bootstrap::seed_embedded_bundle(presets, *conn); !seeded) {
    return std::unexpected(ProfileError::other("bundle bootstrap: " + seeded.error().text()));
  }
  if (auto r = init::run(presets, state, *conn); !r) return std::unexpected(r.error());

  // A catalog installed by a bundle is the one in force; one that does not load must not stop
  // the agent, which then runs on its own catalog.
  auto catalog = settings::catalog::load(presets);
  if (!catalog) {
    base::log::warn("settings_schema.json was not loaded; using the embedded catalog",
                    {{"error", catalog.error().text()}});
    catalog = settings::catalog::parse(settings::catalog::embedded_text());
    if (!catalog) return std::unexpected(catalog.error());
  }
  // The version limit comes from the catalog chosen just above: after a fallback, preset files are
  // measured against the embedded catalog's version.
  auto map = load_presets(presets, *catalog);
  if (!map) return std::unexpected(map.error());
  // conn still holds the lock here. The new store takes over the shared pointer, which keeps the
  // connection alive until conn lets go on return.
  return std::make_shared<PresetStore>(presets, state, std::move(connection), *key,
                                       std::move(*catalog), std::move(*map));
}

// Both parts are read into locals before either member changes, which is what keeps the old state
// on failure. There is no fallback to the embedded catalog as in open: a catalog that does not
// load is an error.
std::expected<void, ProfileError> PresetStore::reload() {
  auto catalog = settings::catalog::load(presets_);
  if (!catalog) return std::unexpected(catalog.error());
  auto map = load_presets(presets_, *catalog);
  if (!map) return std::unexpected(map.error());
  {
    // Only the move happens under the lock, so the file reads above keep no reader waiting.
    std::lock_guard lock(presets_mutex_);
    presets_map_ = std::move(*map);
  }
  {
    std::unique_lock lock(catalog_mutex_);
    catalog_ = std::move(*catalog);
  }
  base::log::info("PresetStore reloaded after bundle apply/rollback");
  return {};
}

// Does not look at deleted_at: a soft-deleted preset in the map is returned like any other, and
// the caller must check if it matters.
std::expected<Preset, ProfileError> PresetStore::get(const record::Uuid& id) const {
  std::lock_guard lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(id));
  return it->second;
}

// The result follows the map's own iteration order; a caller that needs a particular order must
// sort it.
std::vector<Preset> PresetStore::list_presets(const PresetFilter& filter) const {
  std::lock_guard lock(presets_mutex_);
  std::vector<Preset> out;
  for (const auto& [id, p] : presets_map_) {
    if (filter.accepts(p)) out.push_back(p);
  }
  return out;
}

settings::SettingsSchema PresetStore::settings_schema() const {
  std::shared_lock lock(catalog_mutex_);
  return catalog_;
}

std::optional<settings::SettingDef> PresetStore::setting_def(std::string_view key) const {
  std::shared_lock lock(catalog_mutex_);
  const settings::SettingDef* def = catalog_.find_any(key);
  if (!def) return std::nullopt;
  // Copied while the lock is held, since def points into the catalog and a reload could replace it
  // once the lock is released.
  return *def;
}

presets::PresetMap PresetStore::presets_snapshot() const {
  std::lock_guard lock(presets_mutex_);
  return presets_map_;
}

PresetStore::Overlay PresetStore::overlay() const {
  std::lock_guard lock(overlay_mutex_);
  return overlay_;
}

std::string printer_model_key(std::string_view model) {
  return model_intake::text::to_lower(base::trim_white_space(model));
}

// Only the model passed in is normalised; the preset's own text is compared as stored. " ABC One "
// becomes "abc one" and matches a stored "abc one", but not a stored "ABC One".
bool preset_matches_printer_model(const Preset& preset, std::string_view model) {
  const std::string wanted = printer_model_key(model);
  // Tested after trimming, so a model of nothing but white space also matches every preset.
  if (wanted.empty()) return true;
  if (preset.kind == record::PresetKind::Machine) {
    return !preset.printer_model || *preset.printer_model == wanted;
  }
  if (!preset.compatible_printer_models) return true;
  const auto& models = *preset.compatible_printer_models;
  // A list that is present but empty matches no model, unlike a missing list, which matches all.
  return std::find(models.begin(), models.end(), wanted) != models.end();
}

}  // namespace profile::store
