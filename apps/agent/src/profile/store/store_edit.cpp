// Changes of one thing in one stored preset, and of the active selection.
#include <cmath>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/active_set/units.hpp"
#include "profile/filament/material_icons.hpp"
#include "profile/guarded.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/presets/store_write.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace profile::store {
namespace {

// The result points into `catalog`, so the callers hold the catalog lock for as long as they use
// it; a key the catalog does not know gives null.
const settings::SettingDef* find_def(const settings::SettingsSchema& catalog,
                                     std::string_view key) {
  for (const auto& d : catalog.defs) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

// An empty `prev` means the preset had no value of its own and an empty `next` that its own value
// was removed. The event's id is not set here: the methods below read it back from what
// write_change returns.
presets::ProfileEvent value_event(presets::ProfileEventOp op, const record::Uuid& id,
                                  const std::string& key, std::optional<record::SettingValue> prev,
                                  std::optional<record::SettingValue> next,
                                  const std::optional<std::string>& reason, bool pii) {
  presets::ProfileEvent e;
  e.op = op;
  e.preset_id = id;
  e.key = key;
  e.prev_value = std::move(prev);
  e.new_value = std::move(next);
  e.reason = reason;
  e.pii_flag = pii;
  return e;
}

// The empty string covers three cases: no own value, a value that is not text, and text of white
// space alone. redraw_filament_icons treats them alike, as a type taken from the parent; " PETG "
// counts as "PETG".
std::string trimmed_type(const requests::Preset& p) {
  auto it = p.values.find("filament_type");
  if (it == p.values.end() || !it->second.is_text()) return {};
  return std::string(base::trim_white_space(std::get<std::string>(it->second.v)));
}

}  // namespace

bool lock_allows(record::LockLevel level, WriteCaller caller) {
  switch (caller) {
    case WriteCaller::System: return true;
    // Calibration is let through by exclusion, while the person and the assistant are let through
    // by listing levels. A level added to the enum would therefore be open to Calibration at once
    // and closed to the other two until it is named here.
    case WriteCaller::Calibration: return level != record::LockLevel::FullyLocked;
    case WriteCaller::User:
      return level == record::LockLevel::Open || level == record::LockLevel::UserLocked;
    case WriteCaller::Assistant: return level == record::LockLevel::Open;
  }
  // Reached only by a value outside the enum, which is refused.
  return false;
}

namespace {

// The user preset a set or unset of `key` changes, and its own value of that key, once the lock
// level lets `caller` change the key and that value is the one the caller expected. Runs under
// the presets lock. `action` names the change in the refusals ("written", "unset").
struct Editable {
  // Points at the entry in the presets map, not at a copy, so that a caller can put the changed
  // preset there after the write succeeds. It is good only while the presets lock is held and the
  // entry stays in the map.
  Preset* preset = nullptr;
  // Null when the preset does not set the key itself. It points into the values of `preset`, so it
  // has to be read or copied before that preset is replaced.
  const record::SettingValue* own_value = nullptr;
};

std::expected<Editable, ProfileError> editable_value(
    presets::PresetMap& presets, const record::Uuid& id, const std::string& key, WriteCaller caller,
    const std::optional<settings::ExpectedValue>& expected, std::string_view locked_text,
    std::string_view system_text) {
  // The lock is looked at before the source and the deletion mark, so a locked key of a shipped
  // preset is refused as locked, not as a system preset.
  auto level = presets::effective_lock_level(presets, id, key);
  if (!level) return std::unexpected(level.error());
  if (!lock_allows(*level, caller)) {
    return std::unexpected(ProfileError::locked(key, *level, std::string(locked_text)));
  }
  auto it = presets.find(id);
  if (it == presets.end()) return std::unexpected(ProfileError::preset_not_found(id));
  Preset& current = it->second;
  // This holds for every caller: WriteCaller::System passes any lock level above and is still
  // turned away from a system preset here.
  if (current.source == record::PresetSource::System) {
    return std::unexpected(ProfileError::invalid_scope(std::string(system_text) + id.to_string()));
  }
  if (current.deleted_at) return std::unexpected(ProfileError::preset_deleted(id));
  auto own = current.values.find(key);
  const record::SettingValue* own_value = own == current.values.end() ? nullptr : &own->second;
  // A null own value stands for an inherited one. With an own value of 0.2 and an expectation of
  // "inherited", the change is refused and the error names both.
  if (auto g = settings::check_expected_value(key, own_value, expected); !g) {
    return std::unexpected(g.error());
  }
  return Editable{&current, own_value};
}

// The kind goes into the reason because a cleared selection has no preset id, and the event would
// otherwise not tell which kind was cleared.
presets::ProfileEvent activation_event(record::PresetKind kind,
                                       const std::optional<record::Uuid>& id) {
  presets::ProfileEvent event;
  event.op = presets::ProfileEventOp::Activate;
  event.preset_id = id;
  event.reason = std::string(presets::kind_name(kind));
  return event;
}

// The rows that make `id` the kind's active preset (none clears it), head 0 for the per-head
// kinds, in the caller's transaction.
std::expected<void, ProfileError> select_preset(db::Connection& conn, record::PresetKind kind,
                                                const std::optional<record::Uuid>& id) {
  // set_head_filament takes both sides of a head at once, so the side that is not being changed
  // has to be read first and handed back, or it would be lost. A set without a slot 0 counts as
  // one with both sides empty.
  auto head_zero = [&]() -> std::expected<active_set::ActiveSlot, ProfileError> {
    auto set = active_set::load(conn);
    if (!set) return std::unexpected(set.error());
    const auto* slot = set->slot(0);
    return slot ? *slot : active_set::ActiveSlot{};
  };
  switch (kind) {
    case record::PresetKind::Machine:
    case record::PresetKind::Process: {
      // The choice is kept in two places, the active triple and the active set. Both are written
      // in the one transaction, so that a failure of the second undoes the first as well.
      if (auto r = active_triple::save(conn, kind, id); !r) return std::unexpected(r.error());
      return active_set::set_machine_or_process(conn, kind, id);
    }
    case record::PresetKind::Filament: {
      if (auto r = active_triple::save(conn, kind, id); !r) return std::unexpected(r.error());
      auto slot = head_zero();
      if (!slot) return std::unexpected(slot.error());
      return active_set::set_head_filament(conn, 0, slot->extruder_preset_id, id,
                                           record::BindingOrigin::User);
    }
    // An extruder is recorded in the head binding alone; unlike the other three kinds it is not
    // saved in the active triple.
    case record::PresetKind::Extruder: {
      auto slot = head_zero();
      if (!slot) return std::unexpected(slot.error());
      return active_set::set_head_filament(conn, 0, id, slot->filament_preset_id,
                                           record::BindingOrigin::User);
    }
  }
  return {};
}

}  // namespace

WriteCaller effective_caller(WriteCaller caller, const EditClient* client) {
  // Only User is lowered. Calibration and System keep their rank through an MCP client too, and
  // without a client the caller stays as given.
  if (caller == WriteCaller::User && client && client->kind == core::ClientKind::Mcp) {
    return WriteCaller::Assistant;
  }
  return caller;
}

// A batch of one write. A batch reports a refusal inside a successful result, next to what it
// stored; here nothing else can have been stored, so the refusal becomes the error.
std::expected<std::string, ProfileError> PresetStore::set_value(
    const record::Uuid& id, const std::string& key, const record::SettingValue& value,
    WriteCaller caller, const SetValueOptions& options, const EditClient* client) {
  const ValueWrite write{key, value};
  auto written = write_values(id, {&write, 1}, caller, options, client);
  if (!written) return std::unexpected(written.error());
  if (written->refused) return std::unexpected(*written->refused);
  // A single write that was not refused has left exactly one event, so front() has something to
  // return.
  return written->event_ids.front();
}

std::expected<ValuesWritten, ProfileError> PresetStore::set_values(
    const record::Uuid& id, std::span<const ValueWrite> writes, WriteCaller caller,
    const EditClient* client) {
  // A batch carries neither a reason nor an expected value, since one expectation would be applied
  // to every key in it.
  return write_values(id, writes, caller, {}, client);
}

// The writes are checked one after the other against the preset as the writes before them left
// it, so that each is refused, and each event records its previous value, exactly as when every
// write is a change of its own; only the file and the commit are shared.
std::expected<ValuesWritten, ProfileError> PresetStore::write_values(
    const record::Uuid& id, std::span<const ValueWrite> writes, WriteCaller caller,
    const SetValueOptions& options, const EditClient* client) {
  auto writing = writers_.enter();
  caller = effective_caller(caller, client);
  // The connection is taken before the presets lock wherever this file holds both, and the catalog
  // lock before either. A method that nests them the other way round can deadlock against this
  // one.
  std::shared_lock catalog_lock(catalog_mutex_);
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  return write_values_locked(conn.get(), id, writes, caller, options, client);
}

// Checks the writes and builds their outcome without touching the file, the database or the map:
// `next` is the changed copy and `stored` the map entry it is meant to replace. The caller holds
// the catalog and presets locks. For writes to wall_loops (3, then 4), layer_height, an unknown
// key and one more key, it returns three events, the refusal of the unknown key, and a version
// three higher; the fifth write is not looked at.
PresetStore::StagedValues PresetStore::stage_values(const record::Uuid& id,
                                                    std::span<const ValueWrite> writes,
                                                    WriteCaller caller,
                                                    const SetValueOptions& options) {
  StagedValues out;
  out.events.reserve(writes.size());
  for (const auto& w : writes) {
    const settings::SettingDef* def = find_def(catalog_, w.key);
    if (!def) {
      out.refused = ProfileError::invalid_key(w.key);
      break;
    }
    // Checked before the lock, so a key that is both physical-only and locked is refused for the
    // first reason. System is refused here as well, although it passes each lock level.
    if (def->physical_only && caller != WriteCaller::Calibration) {
      out.refused = ProfileError::physical_only_key(w.key);
      break;
    }
    if (auto v = settings::validate_setting_value(*def, w.value); !v) {
      out.refused = v.error();
      break;
    }
    // The expectation is left out of this call because editable_value sees the preset in the map,
    // without the earlier writes of the batch; it is checked below. The lock check can use the
    // map's preset, since these writes change values and not locks.
    auto editable = editable_value(presets_map_, id, w.key, caller, std::nullopt,
                                   "key is locked and cannot be written by caller",
                                   "cannot update system preset ");
    if (!editable) {
      out.refused = editable.error();
      break;
    }
    const record::SettingValue* own_value = editable->own_value;
    // From the first accepted write on, the own value comes from the changed copy. When wall_loops
    // is set to 3 and then to 4, the second write finds 3 here even if the stored preset has no
    // such value.
    if (out.next) {
      auto own = out.next->values.find(w.key);
      own_value = own == out.next->values.end() ? nullptr : &own->second;
    }
    if (auto g = settings::check_expected_value(w.key, own_value, options.expected); !g) {
      out.refused = g.error();
      break;
    }
    // Copied now, because `own_value` may point into the very entry that insert_or_assign
    // overwrites below.
    std::optional<record::SettingValue> prev;
    if (own_value) prev = *own_value;
    // The preset is copied at the first accepted write only. A batch refused at its first write
    // thus leaves `next`, `stored` and `events` empty together, which the callers rely on.
    if (!out.next) {
      out.stored = editable->preset;
      out.next = *out.stored;
    }
    out.events.push_back(value_event(presets::ProfileEventOp::SetValue, id, w.key, std::move(prev),
                                     w.value, options.reason, def->pii_flag));
    out.next->values.insert_or_assign(w.key, w.value);
    // The version counts writes, not batches: a preset at version 1 that takes three writes in one
    // change ends at version 4.
    out.next->version += 1;
    out.next->updated_at = record::DateTime::now();
    out.filament_type = out.filament_type || w.key == "filament_type";
  }
  return out;
}

// The caller holds the catalog, connection and presets locks. An error means that write_change
// failed and nothing was stored; a refused write comes back in `refused`, beside the event ids of
// the writes before it.
std::expected<ValuesWritten, ProfileError> PresetStore::write_values_locked(
    db::Connection& conn, const record::Uuid& id, std::span<const ValueWrite> writes,
    WriteCaller caller, const SetValueOptions& options, const EditClient* client) {
  StagedValues staged = stage_values(id, writes, caller, options);
  ValuesWritten out;
  out.refused = std::move(staged.refused);
  // Without an event there is no `next` or `stored` to dereference below.
  if (staged.events.empty()) return out;
  auto written = presets::write_change(conn, key_, presets_, {&*staged.next, staged.stored},
                                       staged.events, client);
  // The map entry is replaced only past this point, so after a failed write memory still shows the
  // old preset.
  if (!written) return std::unexpected(written.error());
  *staged.stored = std::move(*staged.next);
  for (auto& e : *written) out.event_ids.push_back(std::move(e.id));
  // Has to follow the assignment to the map entry, because the redraw reads the new type from the
  // map.
  if (staged.filament_type) redraw_filament_icons(id);
  return out;
}

// Decides which preset takes the writes. A user preset takes them itself; for a shipped one it is
// the user's fork that is already active in the scope, or a new fork made by fork_and_write. The
// caller's rank is User, or Assistant through an MCP client.
std::expected<ScopeWritten, ProfileError> PresetStore::write_to_scope(
    record::SettingScope scope, std::optional<std::uint32_t> slot, const record::Uuid& resolved,
    std::span<const ValueWrite> writes, const SetValueOptions& options, const EditClient* client) {
  auto writing = writers_.enter();
  const WriteCaller caller = effective_caller(WriteCaller::User, client);
  // Every lock is held from the look at the shipped preset to the fork's commit: two first
  // writes to one shipped preset make one fork, and the second finds it active.
  std::shared_lock catalog_lock(catalog_mutex_);
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  auto found = presets_map_.find(resolved);
  if (found == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(resolved));
  record::Uuid target = resolved;
  if (found->second.source != record::PresetSource::User) {
    // `resolved` was chosen before these locks were taken, so the active preset is read again. Say
    // two writers both resolved shipped preset P: the first makes fork F and binds it, and the
    // second, still holding P, finds F active here and writes to F.
    auto now = active_preset_for_scope(conn.get(), scope, slot);
    const auto current = now && *now != resolved ? presets_map_.find(*now) : presets_map_.end();
    // The active preset is reused only if it is a user preset whose direct parent is `resolved`.
    // One that inherits from some other preset is left alone, and a new fork is made.
    if (current == presets_map_.end() || current->second.source != record::PresetSource::User ||
        current->second.inherits_id != resolved) {
      return fork_and_write(conn.get(), scope, slot, found->second, writes, caller, options,
                            client);
    }
    target = *now;
  }
  auto written = write_values_locked(conn.get(), target, writes, caller, options, client);
  if (!written) return std::unexpected(written.error());
  // The last field, the fork's events, stays empty because no preset was made.
  return ScopeWritten{target, std::move(*written), {}};
}

// Makes a user child of `parent`, checks the writes against it and stores the child, its selection
// and its values in one change. The caller holds the same three locks as for write_values_locked.
// When the first write is refused, no fork remains and the returned target is still the parent.
std::expected<ScopeWritten, ProfileError> PresetStore::fork_and_write(
    db::Connection& conn, record::SettingScope scope, std::optional<std::uint32_t> slot,
    const Preset& parent, std::span<const ValueWrite> writes, WriteCaller caller,
    const SetValueOptions& options, const EditClient* client) {
  const record::PresetKind kind = record::preset_kind(scope);
  if (parent.kind != kind) {
    return std::unexpected(
        ProfileError::invalid_scope("parent kind " + std::string(presets::kind_name(parent.kind)) +
                                    " != requested " + std::string(presets::kind_name(kind))));
  }
  if (parent.deleted_at) return std::unexpected(ProfileError::preset_deleted(parent.id));
  const record::Uuid parent_id = parent.id;
  // Kept apart from the map entry, which takes the written values later: the PresetCreated event
  // at the end describes the fork as it was made, before the writes.
  const Preset created = child_of(parent, parent.display_name + " (custom)", false);
  const record::Uuid id = created.id;
  // In the map for the writes' checks alone: no one else sees it while the presets lock is held,
  // and it leaves again unless the change commits.
  presets_map_.emplace(id, created);
  auto drop = [&] { presets_map_.erase(id); };
  StagedValues staged = stage_values(id, writes, caller, options);
  ScopeWritten out{parent_id, {}, {}};
  out.written.refused = std::move(staged.refused);
  // Even the first write was refused, so the provisional entry has to go before the locks do, or
  // other threads would find a preset that has no file.
  if (staged.events.empty()) {
    drop();
    return out;
  }

  std::vector<presets::ProfileEvent> events;
  presets::ProfileEvent made;
  made.op = presets::ProfileEventOp::Create;
  made.preset_id = id;
  events.push_back(std::move(made));
  // A filament or extruder fork changes the binding of one head, not the selection of its kind, so
  // it gets no activation event.
  const bool per_head =
      scope == record::SettingScope::Filament || scope == record::SettingScope::Extruder;
  if (!per_head) events.push_back(activation_event(kind, id));
  // Where the value events begin: 1 after the creation alone, 2 when an activation follows it. The
  // loop further down uses it to leave those events out of the ids reported for the writes.
  const std::size_t own_events = events.size();
  for (auto& e : staged.events) events.push_back(std::move(e));

  // The fork takes its scope's side of the head; the other side stays as bound.
  const std::uint32_t head = slot.value_or(0);
  active_set::HeadBinding bound;
  // Handed to write_change along with the events, and fills `bound` as it goes. `bound` therefore
  // has meaning only once write_change has succeeded, when it is read for SlotBindingChanged. A
  // head without a slot counts as having nothing on the other side.
  auto rows = [&](db::Connection& c) -> std::expected<void, ProfileError> {
    if (!per_head) return select_preset(c, kind, id);
    auto set = active_set::load(c);
    if (!set) return std::unexpected(set.error());
    const auto* current = set->slot(head);
    const bool filament = scope == record::SettingScope::Filament;
    bound.extruder = filament ? (current ? current->extruder_preset_id : std::nullopt)
                              : std::optional<record::Uuid>(id);
    bound.filament = filament ? std::optional<record::Uuid>(id)
                              : (current ? current->filament_preset_id : std::nullopt);
    return active_set::set_head_filament(c, head, bound.extruder, bound.filament,
                                         record::BindingOrigin::User);
  };
  // The null beside the new preset says that no earlier record of it exists.
  auto written =
      presets::write_change(conn, key_, presets_, {&*staged.next, nullptr}, events, client, rows);
  if (!written) {
    drop();
    return std::unexpected(written.error());
  }
  *staged.stored = std::move(*staged.next);
  // The results stand in the order of `events`, so position alone matches an id to its write.
  for (std::size_t i = own_events; i < written->size(); ++i) {
    out.written.event_ids.push_back(std::move((*written)[i].id));
  }
  if (staged.filament_type) redraw_filament_icons(id);
  // Until here the target named the parent; it names the fork only once the fork is stored.
  out.target = id;
  out.fork_events.push_back(PresetEvent{PresetCreated{preset_to_dto(created)}});
  if (per_head) {
    out.fork_events.push_back(
        PresetEvent{SlotBindingChanged{head, bound.extruder, bound.filament}});
  } else {
    out.fork_events.push_back(PresetEvent{PresetActivated{scope, id, std::nullopt}});
  }
  return out;
}

// Three outcomes: an error, an empty optional when the preset had no own value (nothing is written
// or logged), or the id of the event.
std::expected<std::optional<std::string>, ProfileError> PresetStore::unset_value(
    const record::Uuid& id, const std::string& key, WriteCaller caller,
    const SetValueOptions& options, const EditClient* client) {
  auto writing = writers_.enter();
  caller = effective_caller(caller, client);
  bool pii = false;
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    // A key missing from the catalog is not refused here, unlike in stage_values, so a value left
    // under such a key can still be removed. Both flags are used or copied inside this block,
    // because `def` must not outlive the lock.
    if (const settings::SettingDef* def = find_def(catalog_, key)) {
      if (def->physical_only && caller != WriteCaller::Calibration) {
        return std::unexpected(ProfileError::physical_only_key(key));
      }
      pii = def->pii_flag;
    }
  }
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  auto editable = editable_value(presets_map_, id, key, caller, options.expected,
                                 "key is locked and cannot be unset by caller",
                                 "cannot unset on system preset ");
  if (!editable) return std::unexpected(editable.error());
  const Preset& current = *editable->preset;
  const record::SettingValue* own_value = editable->own_value;
  // Comes after the lock and expectation checks, so a locked key is refused even when there is
  // nothing to remove.
  if (!own_value) return std::optional<std::string>{};

  // The change is made on a copy: `own_value` still points into `current`, which also serves
  // write_change as the previous record and must stay whole if the write fails.
  Preset next = current;
  next.values.erase(key);
  next.version += 1;
  next.updated_at = record::DateTime::now();
  const presets::ProfileEvent event = value_event(presets::ProfileEventOp::UnsetValue, id, key,
                                                  *own_value, std::nullopt, options.reason, pii);
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&next, &current}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  *editable->preset = std::move(next);
  // Without its own type the preset takes its parent's, so its standard icon may have to change
  // too.
  if (key == "filament_type") redraw_filament_icons(id);
  return std::optional<std::string>(written->front().id);
}

std::expected<void, ProfileError> PresetStore::rename_preset(const record::Uuid& id,
                                                             const std::string& name,
                                                             const EditClient* client) {
  auto writing = writers_.enter();
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(id));
  const Preset& current = it->second;
  if (current.source == record::PresetSource::System) {
    return std::unexpected(
        ProfileError::invalid_scope("cannot rename system preset " + id.to_string()));
  }
  Preset next = current;
  next.display_name = name;
  next.version += 1;
  next.updated_at = record::DateTime::now();
  presets::ProfileEvent event;
  event.op = presets::ProfileEventOp::Rename;
  event.preset_id = id;
  // The new name travels in the reason; a rename fills neither the key nor the two value fields of
  // the event.
  event.reason = name;
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&next, &current}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  it->second = std::move(next);
  return {};
}

std::expected<void, ProfileError> PresetStore::activate_preset(
    record::PresetKind kind, const std::optional<record::Uuid>& id, const EditClient* client) {
  if (id) {
    // The presets lock ends with this block, before the connection is asked for, because the other
    // methods wait for them in the opposite order.
    std::lock_guard presets_lock(presets_mutex_);
    auto it = presets_map_.find(*id);
    if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(*id));
    if (it->second.deleted_at) return std::unexpected(ProfileError::preset_deleted(*id));
    if (it->second.kind != kind) {
      return std::unexpected(ProfileError::invalid_scope(
          "kind mismatch: requested " + std::string(presets::kind_name(kind)) + ", preset is " +
          std::string(presets::kind_name(it->second.kind))));
    }
  }
  auto conn = connection_->lock();
  // The selection and its event land together: a failure leaves the previous selection.
  std::optional<db::Transaction> tx;
  // Beginning the transaction may throw, and guarded turns that into an error. The optional lets
  // the transaction be built inside the lambda and outlive it; an early return below drops it
  // without a commit.
  if (auto begun = guarded([&] { tx.emplace(conn.get(), db::Transaction::Mode::Immediate); });
      !begun) {
    return std::unexpected(begun.error());
  }
  if (auto r = select_preset(conn.get(), kind, id); !r) return r;
  if (auto r = presets::event_log::append(conn.get(), key_, activation_event(kind, id), client);
      !r) {
    return std::unexpected(r.error());
  }
  return guarded([&] { tx->commit(); });
}

// Stores the record exactly as given: no lock is consulted, system presets are accepted, and the
// version and time stamps are the caller's business.
std::expected<void, ProfileError> PresetStore::save_preset(const Preset& preset,
                                                           const EditClient* client) {
  auto writing = writers_.enter();
  auto conn = connection_->lock();
  std::optional<Preset> previous;
  {
    std::lock_guard presets_lock(presets_mutex_);
    // A copy, not a pointer, because the presets lock is released before the write and the map
    // entry may change in the meantime.
    if (auto it = presets_map_.find(preset.id); it != presets_map_.end()) previous = it->second;
  }
  // A previous record in another folder (other source or vendor) keeps its file; only this
  // path is restored on a failed commit.
  const Preset* prev = nullptr;
  if (previous && previous->kind == preset.kind && previous->source == preset.source &&
      previous->vendor_id == preset.vendor_id) {
    prev = &*previous;
  }
  presets::ProfileEvent event;
  event.op = presets::ProfileEventOp::Import;
  event.actor = preset.source == record::PresetSource::System ? "vendor_update" : "user";
  event.preset_id = preset.id;
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&preset, prev}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  std::lock_guard presets_lock(presets_mutex_);
  presets_map_.insert_or_assign(preset.id, preset);
  return {};
}

std::expected<void, ProfileError> PresetStore::link_filament_catalog(
    const record::Uuid& id, const std::optional<std::string>& catalog_key,
    const EditClient* client) {
  auto writing = writers_.enter();
  auto conn = connection_->lock();
  std::lock_guard presets_lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::unexpected(ProfileError::preset_not_found(id));
  const Preset& current = it->second;
  // The kind is checked before the source, so a shipped process preset is refused for not being a
  // filament.
  if (current.kind != record::PresetKind::Filament) {
    return std::unexpected(
        ProfileError::invalid_scope("preset " + id.to_string() + " is not a filament preset"));
  }
  if (current.source == record::PresetSource::System) {
    return std::unexpected(ProfileError::invalid_scope(
        "cannot link system preset " + id.to_string() + "; derive a user copy first"));
  }
  Preset next = current;
  next.filament_catalog_key = catalog_key;
  next.version += 1;
  next.updated_at = record::DateTime::now();
  presets::ProfileEvent event;
  event.op = presets::ProfileEventOp::SetValue;
  event.preset_id = id;
  // This names a field of the preset, not a setting of the catalog. The link itself goes into the
  // reason, which stays empty when the link is removed.
  event.key = "filament_catalog_key";
  event.reason = catalog_key;
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&next, &current}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  it->second = std::move(next);
  return {};
}

std::optional<std::uint32_t> read_extruder_count(const Preset& preset) {
  auto it = preset.values.find("extruder_count");
  if (it == preset.values.end()) return std::nullopt;
  constexpr double kMax = 4294967295.0;
  const auto& v = it->second;
  if (v.is_int()) {
    auto n = std::get<std::int64_t>(v.v);
    // An integer out of range gives none, whereas a float too large is capped below: 5000000000 as
    // an Int yields nothing, as a Float 4294967295.
    if (n < 1 || n > static_cast<std::int64_t>(kMax)) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_float()) {
    double d = std::get<double>(v.v);
    // Infinity, NaN, 0.5 and 2.5 give none; 2.0 gives 2.
    if (!std::isfinite(d) || d < 1 || std::floor(d) != d) return std::nullopt;
    // Capped before the cast, because converting a double beyond the target's range is undefined
    // behaviour.
    return static_cast<std::uint32_t>(std::min(d, kMax));
  }
  return std::nullopt;
}

// None does not tell an unknown id from a preset without a usable count of its own.
std::optional<std::uint32_t> PresetStore::machine_extruder_count(const record::Uuid& id) const {
  std::lock_guard presets_lock(presets_mutex_);
  auto it = presets_map_.find(id);
  if (it == presets_map_.end()) return std::nullopt;
  return read_extruder_count(it->second);
}

// Call it with the presets lock held and the new type already in the map. It first gathers the
// preset and the heirs that take their type through it, then redraws each one that shows a
// standard icon.
void PresetStore::redraw_filament_icons(const record::Uuid& id) {
  std::vector<record::Uuid> affected{id};
  // Indexed, because the list grows while it is walked and push_back would invalidate iterators.
  // The search for `pid` keeps a loop of parents from growing it without end.
  for (std::size_t i = 0; i < affected.size(); ++i) {
    for (const auto& [pid, p] : presets_map_) {
      if (p.inherits_id != affected[i]) continue;
      if (std::find(affected.begin(), affected.end(), pid) != affected.end()) continue;
      // An heir with its own type ends the descent: neither it nor the presets that inherit
      // through it are affected.
      if (!trimmed_type(p).empty()) continue;
      affected.push_back(pid);
    }
  }
  for (const auto& pid : affected) {
    auto it = presets_map_.find(pid);
    if (it == presets_map_.end()) continue;
    const Preset& p = it->second;
    // An icon that is not one of the standard ones is kept, whatever the new type.
    if (p.kind != record::PresetKind::Filament || p.deleted_at || !p.icon_svg ||
        !filament::is_standard_material_icon(*p.icon_svg)) {
      continue;
    }
    std::string type;
    const Preset* walk = &p;
    // Climbs to the nearest preset that names a type, looking at 17 presets at most, which also
    // ends a loop of parents. If none names one, or a parent is not in the map, the type stays
    // empty.
    for (int step = 0; walk && step <= 16; ++step) {
      type = trimmed_type(*walk);
      if (!type.empty() || !walk->inherits_id) break;
      auto parent = presets_map_.find(*walk->inherits_id);
      walk = parent == presets_map_.end() ? nullptr : &parent->second;
    }
    std::string icon(filament::material_icon_svg(type));
    if (icon == *p.icon_svg) continue;
    // The version stays as it is and no event is logged for a redraw. If the file cannot be
    // written, the map keeps the old icon in step with the file and the remaining heirs are still
    // handled.
    Preset next = p;
    next.icon_svg = icon;
    if (auto w = presets::write_json_atomic(presets_, next); !w) {
      base::log::warn("значок пресета не перерисован",
                      {{"error", w.error().text()}, {"preset_id", pid.to_string()}});
      continue;
    }
    it->second = std::move(next);
  }
}

}  // namespace profile::store
