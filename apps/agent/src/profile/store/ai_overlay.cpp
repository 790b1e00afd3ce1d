// Accepted suggestions: staged in memory per scope and key, resolved above the vendor's values,
// written into a preset only when the user commits the scope.
#include <algorithm>
#include <set>

#include "profile/presets/store_write.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace profile::store {
namespace {

std::string_view scope_name(record::SettingScope scope) {
  return presets::kind_name(record::preset_kind(scope));
}

// The triple has no extruder member, so Extruder yields nothing; commit_overlay then refuses that
// scope, and check_ai_overlay passes over the lock check.
std::optional<record::Uuid> active_of(const active_triple::ActiveTriple& t,
                                      record::SettingScope scope) {
  switch (scope) {
    case record::SettingScope::Process: return t.process;
    case record::SettingScope::Filament: return t.filament;
    case record::SettingScope::Machine: return t.machine;
    case record::SettingScope::Extruder: return std::nullopt;
  }
  return std::nullopt;
}

// Would the assistant be let through on this key of this preset? A lock that cannot be worked
// out refuses.
bool assistant_may_write(const presets::PresetMap& presets, const record::Uuid& id,
                         const std::string& key) {
  auto level = presets::effective_lock_level(presets, id, key);
  return level && lock_allows(*level, WriteCaller::Assistant);
}

}  // namespace

std::expected<void, ProfileError> PresetStore::validate_ai_overlay(
    record::SettingScope scope, const std::string& key, const record::SettingValue& value,
    const std::string& suggestion_id) {
  if (auto checked = check_ai_overlay(scope, key, value); !checked) return checked;
  stage_ai_overlay(scope, key, value, suggestion_id);
  return {};
}

void PresetStore::stage_ai_overlay(record::SettingScope scope, const std::string& key,
                                   const record::SettingValue& value,
                                   const std::string& suggestion_id) {
  std::lock_guard overlay_lock(overlay_mutex_);
  // One entry per key: staging wall_loops 3 as 01A and then 4 as 01B leaves 4 with 01B.
  overlay_[scope].insert_or_assign(key, resolve::OverlayEntry{value, suggestion_id});
}

// The order decides which error is reported: unknown key, bad value, macro, physical-only key,
// then the lock of the active preset. The shared catalog lock is held throughout because def is
// used up to the physical-only test.
std::expected<void, ProfileError> PresetStore::check_ai_overlay(record::SettingScope scope,
                                                                const std::string& key,
                                                                const record::SettingValue& value) {
  std::shared_lock catalog_lock(catalog_mutex_);
  const settings::SettingDef* def = resolve::find_def(catalog_, key);
  if (!def) return std::unexpected(ProfileError::invalid_key(key));
  if (auto v = settings::validate_setting_value(*def, value); !v) return std::unexpected(v.error());
  if (def->group == "macros") {
    return std::unexpected(
        ProfileError::invalid_key("macros are forbidden for AI overlay: " + key));
  }
  // An accepted value reaches slicing at once, so it must pass what a direct write by the
  // assistant would.
  if (def->physical_only) return std::unexpected(ProfileError::physical_only_key(key));
  std::optional<record::Uuid> active;
  {
    auto conn = connection_->lock();
    auto triple = active_triple::load(conn.get());
    if (!triple) return std::unexpected(triple.error());
    active = active_of(*triple, scope);
  }
  if (active) {
    std::lock_guard presets_lock(presets_mutex_);
    // With no active preset, or one the map does not hold, there is no lock to consult and the
    // value is accepted; commit_overlay tests the lock again for its target.
    if (presets_map_.contains(*active)) {
      auto level = presets::effective_lock_level(presets_map_, *active, key);
      if (!level) return std::unexpected(level.error());
      if (!lock_allows(*level, WriteCaller::Assistant)) {
        return std::unexpected(
            ProfileError::locked(key, *level, "key is locked and cannot be written by caller"));
      }
    }
  }
  return {};
}

void PresetStore::clear_ai_overlay(record::SettingScope scope) {
  std::lock_guard overlay_lock(overlay_mutex_);
  overlay_.erase(scope);
}

// Copies the scope's staged entries, chooses a target preset, writes the permitted keys there as
// one new version, then removes the copied entries from the overlay. A given name forces a new
// child; without one, a System preset gets a child and any other preset is changed in place.
std::expected<OverlayCommit, ProfileError> PresetStore::commit_overlay(
    record::SettingScope scope, const std::optional<std::string>& new_display_name,
    const EditClient* client) {
  auto writing = writers_.enter();
  std::optional<record::Uuid> active;
  {
    auto conn = connection_->lock();
    auto triple = active_triple::load(conn.get());
    if (!triple) return std::unexpected(triple.error());
    active = active_of(*triple, scope);
  }
  if (!active) {
    return std::unexpected(
        ProfileError::invalid_scope("no active preset for scope " + std::string(scope_name(scope)) +
                                    "; commit_overlay requires an active preset"));
  }
  // A copy, so that overlay_mutex_ is not held while deriving and writing below; entries staged
  // after this point are not part of the commit.
  std::map<std::string, resolve::OverlayEntry, std::less<>> staged;
  {
    std::lock_guard overlay_lock(overlay_mutex_);
    if (auto it = overlay_.find(scope); it != overlay_.end()) staged = it->second;
  }
  OverlayCommit result;
  // Nothing staged is a success with an empty result, returned before a child could be derived
  // without need.
  if (staged.empty()) return result;

  const record::PresetKind kind = record::preset_kind(scope);
  const bool merge = !new_display_name.has_value();
  record::Uuid target = *active;
  // Stays empty only when merging into a preset that is not System; target then remains the active
  // preset and result.new_preset_id stays unset.
  std::optional<std::string> child_name = new_display_name;
  if (merge) {
    auto current = get(*active);
    if (!current) return std::unexpected(current.error());
    if (current->source == record::PresetSource::System) {
      child_name = current->display_name + " (AI tuned)";
    }
  }
  if (child_name) {
    auto child = derive_preset(*active, kind, *child_name, client);
    if (!child) return std::unexpected(child.error());
    // The child becomes active so that the values leaving the overlay keep applying through the
    // active preset.
    if (auto a = activate_preset(kind, *child, client); !a) return std::unexpected(a.error());
    target = *child;
    result.new_preset_id = *child;
  }

  // Gathered ahead so that the catalog lock is not held together with the connection and presets
  // locks. A key missing from the catalog is treated like a physical-only one and skipped.
  std::set<std::string, std::less<>> physical_only;
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    for (const auto& [key, entry] : staged) {
      const auto* def = resolve::find_def(catalog_, key);
      if (!def || def->physical_only) physical_only.insert(key);
    }
  }
  {
    auto conn = connection_->lock();
    std::lock_guard presets_lock(presets_mutex_);
    auto it = presets_map_.find(target);
    if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(target));
    const Preset& current = it->second;
    Preset next = current;
    std::vector<presets::ProfileEvent> events;
    for (const auto& [key, entry] : staged) {
      const bool own = current.values.contains(key);
      // When merging, a value the preset already holds wins over the suggestion; with an explicit
      // new name merge is false and such a key is overwritten. The lock is tested here because
      // target may be a new child, or its locks may have changed since staging.
      if ((merge && own) || physical_only.contains(key) ||
          !assistant_may_write(presets_map_, target, key)) {
        result.skipped_keys.push_back(key);
        continue;
      }
      next.values.insert_or_assign(key, entry.value);
      result.merged_keys.push_back(key);
      presets::ProfileEvent e;
      e.op = presets::ProfileEventOp::CommitOverlay;
      e.preset_id = target;
      e.key = key;
      e.new_value = entry.value;
      e.linked_suggestion_id = entry.suggestion_id;
      events.push_back(std::move(e));
    }
    // If every key was skipped, no version is added and no event written, yet the call succeeds
    // and lists the keys in skipped_keys.
    if (!result.merged_keys.empty()) {
      // One step per commit, however many keys: two merged keys take version 1 to 2 and give two
      // events.
      next.version += 1;
      next.updated_at = record::DateTime::now();
      auto written =
          presets::write_change(conn.get(), key_, presets_, {&next, &current}, events, client);
      if (!written) return std::unexpected(written.error());
      // Replaced only after the write succeeded; current refers to this same element, so it must
      // stay unchanged until write_change has compared or stored it.
      it->second = std::move(next);
      if (std::find(result.merged_keys.begin(), result.merged_keys.end(), "filament_type") !=
          result.merged_keys.end()) {
        redraw_filament_icons(target);
      }
    }
  }
  {
    // Only what this commit took: an entry staged or replaced meanwhile stays for the next one.
    std::lock_guard overlay_lock(overlay_mutex_);
    if (auto it = overlay_.find(scope); it != overlay_.end()) {
      // Skipped keys are removed here too, since staged holds everything that was copied. If 01A
      // was copied and 01B has replaced it since, the ids differ and 01B stays.
      for (const auto& [key, entry] : staged) {
        auto e = it->second.find(key);
        if (e != it->second.end() && e->second.suggestion_id == entry.suggestion_id &&
            e->second.value == entry.value) {
          it->second.erase(e);
        }
      }
      if (it->second.empty()) overlay_.erase(it);
    }
  }
  return result;
}

}  // namespace profile::store
