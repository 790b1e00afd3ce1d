// Soft deletion of a user preset, with its live heirs detached onto its parent when asked.
#include <algorithm>
#include <set>

#include "profile/active_set/active_set.hpp"
#include "profile/presets/lineage.hpp"
#include "profile/presets/store_write.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace profile::store {
namespace {

// One match anywhere is enough: the triple, the set's machine or process, or the extruder or
// filament of a single slot.
bool is_active(const active_triple::ActiveTriple& triple, const active_set::ActiveSet& set,
               const record::Uuid& id) {
  if (triple.machine == id || triple.process == id || triple.filament == id) {
    return true;
  }
  if (set.machine_preset_id == id || set.process_preset_id == id) return true;
  // Spools are not consulted: a filament bound only to a spool can go.
  return std::any_of(set.slots.begin(), set.slots.end(), [&](const active_set::ActiveSlot& s) {
    return s.extruder_preset_id == id || s.filament_preset_id == id;
  });
}

// An absent id stays absent, so an heir left without a parent is recorded with no new value.
std::optional<record::SettingValue> id_value(const std::optional<record::Uuid>& id) {
  if (!id) return std::nullopt;
  return record::SettingValue(id->to_string());
}

}  // namespace

std::expected<std::vector<record::Uuid>, ProfileError> PresetStore::delete_preset(
    const record::Uuid& id, bool detach, const EditClient* client) {
  auto writing = writers_.enter();
  // Collected up front in a block of its own, so the catalog lock is gone before the connection
  // and presets locks are taken.
  std::set<std::string, std::less<>> pii_keys;
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    for (const auto& d : catalog_.defs) {
      if (d.pii_flag) pii_keys.insert(d.key);
    }
  }
  // Held to the end, so the active check and the deletion fall under one lock and a change to the
  // active set made under that lock can't slip in between.
  auto conn = connection_->lock();
  auto triple = active_triple::load(conn.get());
  if (!triple) return std::unexpected(triple.error());
  auto set = active_set::load(conn.get());
  if (!set) return std::unexpected(set.error());
  if (is_active(*triple, *set, id)) return std::unexpected(ProfileError::preset_active(id));

  std::lock_guard presets_lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(id));
  if (it->second.source == record::PresetSource::System) {
    return std::unexpected(
        ProfileError::invalid_scope("cannot delete system preset " + id.to_string()));
  }
  const auto heirs = presets::live_heirs(presets_map_, id);
  // Without detach, live heirs stop the deletion before anything is written, and the error lists
  // their names in sorted order.
  if (!heirs.empty() && !detach) {
    std::vector<std::string> names;
    for (const auto& h : heirs) names.push_back(presets_map_.at(h).display_name);
    std::sort(names.begin(), names.end());
    return std::unexpected(ProfileError::preset_has_heirs(id, names));
  }

  const std::string reason = "detached from deleted parent " + id.to_string();
  // Heirs are detached before the preset is marked deleted, so an error in this loop leaves the
  // preset itself live.
  for (const auto& h : heirs) {
    auto hit = presets_map_.find(h);
    if (hit == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(h));
    // Refers to the map entry itself, so it shows the old state only until the entry is
    // overwritten at the end of the loop body. The version, events and write that need that state
    // must come first.
    const Preset& before = hit->second;
    auto detached = presets::detach_heirs(presets_map_, h, id);
    if (!detached) return std::unexpected(detached.error());
    detached->version = before.version + 1;
    detached->updated_at = record::DateTime::now();

    std::vector<presets::ProfileEvent> events;
    for (const auto& [key, value] : detached->values) {
      // Only values the heir gained are recorded. If it had a and now has a and b, there is one
      // event for b, then the one for its parent.
      if (before.values.contains(key)) continue;
      presets::ProfileEvent e;
      e.op = presets::ProfileEventOp::SetValue;
      e.preset_id = h;
      e.key = key;
      e.new_value = value;
      e.reason = reason;
      e.pii_flag = pii_keys.contains(key);
      events.push_back(std::move(e));
    }
    presets::ProfileEvent parent_event;
    parent_event.op = presets::ProfileEventOp::SetValue;
    parent_event.preset_id = h;
    // The parent is a field, not an entry in values, so the loop above can't report it and it is
    // recorded under this key.
    parent_event.key = "inherits_id";
    parent_event.prev_value = id_value(before.inherits_id);
    parent_event.new_value = id_value(detached->inherits_id);
    parent_event.reason = reason;
    parent_event.pii_flag = pii_keys.contains("inherits_id");
    events.push_back(std::move(parent_event));

    auto written =
        presets::write_change(conn.get(), key_, presets_, {&*detached, &before}, events, client);
    if (!written) return std::unexpected(written.error());
    hit->second = std::move(*detached);
  }

  // This iterator is still valid: the loop only assigned to existing entries and inserted or
  // erased none.
  const Preset& current = it->second;
  Preset next = current;
  // The preset stays in the map with deleted_at set and its version raised, say from 3 to 4; other
  // code tells it apart by deleted_at.
  next.deleted_at = record::DateTime::now();
  next.version += 1;
  next.updated_at = record::DateTime::now();
  presets::ProfileEvent event;
  event.op = presets::ProfileEventOp::Delete;
  event.preset_id = id;
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&next, &current}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  it->second = std::move(next);
  // These are the heirs that were detached, or an empty list if there were none.
  return heirs;
}

}  // namespace profile::store
