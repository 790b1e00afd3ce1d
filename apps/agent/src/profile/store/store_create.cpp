// New user presets made from existing ones: a live child (with or without the parent's locks)
// and a copy beside a user preset.
#include "profile/presets/store_write.hpp"
#include "profile/store/store.hpp"

namespace profile::store {

// Writes the preset through write_change first and adds it to the map only on success, so a failed
// write leaves the map without it.
std::expected<record::Uuid, ProfileError> PresetStore::insert_new(Preset preset,
                                                                  presets::ProfileEventOp op,
                                                                  const EditClient* client) {
  auto writing = writers_.enter();
  presets::ProfileEvent event;
  event.op = op;
  event.preset_id = preset.id;
  auto conn = connection_->lock();
  // The null second pointer stands for the earlier state, which a new preset lacks; delete_preset
  // passes the old preset there.
  auto written =
      presets::write_change(conn.get(), key_, presets_, {&preset, nullptr}, {&event, 1}, client);
  if (!written) return std::unexpected(written.error());
  // Copied out first because the preset is moved into the map before the return.
  const record::Uuid id = preset.id;
  // Taken while the connection is still locked. delete_preset takes the two in the same order,
  // which keeps them from deadlocking each other.
  std::lock_guard presets_lock(presets_mutex_);
  presets_map_.insert_or_assign(id, std::move(preset));
  return id;
}

// Starts from a full copy, so a field not reset below, such as kind, carries over from the parent.
// It reads catalog_ without locking, so the caller must hold catalog_mutex_.
Preset PresetStore::child_of(const Preset& parent, const std::string& name, bool keep_locks) const {
  Preset child = parent;
  child.id = record::Uuid::v4();
  child.source = record::PresetSource::User;
  child.display_name = name;
  child.version = 1;
  child.bundle_version.clear();
  child.schema_version = catalog_.schema_version;
  child.inherits_id = parent.id;
  // Points at the system preset a chain started from. A child A of system preset S gets S; a child
  // B of A inherits from A, yet its derived_from is still S.
  child.derived_from = parent.source == record::PresetSource::System ? std::optional(parent.id)
                                                                     : parent.derived_from;
  // The child starts with no values of its own; inherits_id is its link to the parent's.
  child.values.clear();
  if (!keep_locks) child.locks.clear();
  child.archived_resolved.reset();
  child.deleted_at.reset();
  child.created_at = record::DateTime::now();
  child.updated_at = record::DateTime::now();
  return child;
}

// The kind asked for must match the parent's, and a soft-deleted parent is refused, so a new child
// does not hang from a deleted preset.
std::expected<record::Uuid, ProfileError> PresetStore::make_child(const record::Uuid& parent_id,
                                                                  record::PresetKind kind,
                                                                  const std::string& name,
                                                                  bool keep_locks,
                                                                  const EditClient* client) {
  auto writing = writers_.enter();
  auto parent = get(parent_id);
  if (!parent) return std::unexpected(parent.error());
  if (parent->kind != kind) {
    return std::unexpected(
        ProfileError::invalid_scope("parent kind " + std::string(presets::kind_name(parent->kind)) +
                                    " != requested " + std::string(presets::kind_name(kind))));
  }
  if (parent->deleted_at) return std::unexpected(ProfileError::preset_deleted(parent_id));

  // Declared outside the block so that the catalog lock is released before insert_new locks the
  // connection and writes.
  Preset child;
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    child = child_of(*parent, name, keep_locks);
  }
  return insert_new(std::move(child), presets::ProfileEventOp::Create, client);
}

std::expected<record::Uuid, ProfileError> PresetStore::create_preset(const record::Uuid& parent,
                                                                     record::PresetKind kind,
                                                                     const std::string& name,
                                                                     const EditClient* client) {
  // The true keeps the parent's locks on the child; derive_preset passes false and starts without
  // them.
  return make_child(parent, kind, name, true, client);
}

std::expected<record::Uuid, ProfileError> PresetStore::derive_preset(const record::Uuid& parent,
                                                                     record::PresetKind kind,
                                                                     const std::string& name,
                                                                     const EditClient* client) {
  return make_child(parent, kind, name, false, client);
}

// Unlike a child, the copy keeps the source's values, locks, inherits_id and derived_from, so it
// becomes a sibling. A source at version 7 that inherits from P gives a copy at version 1 that
// also inherits from P.
std::expected<record::Uuid, ProfileError> PresetStore::clone_user_preset(
    const record::Uuid& source_id, const std::string& name, const EditClient* client) {
  auto source = get(source_id);
  if (!source) return std::unexpected(source.error());
  if (source->source == record::PresetSource::System) {
    return std::unexpected(
        ProfileError::invalid_scope("clone_user_preset: source must be a user preset"));
  }
  // Because deleted sources stop here, the copy needs no reset of deleted_at.
  if (source->deleted_at) return std::unexpected(ProfileError::preset_deleted(source_id));

  Preset copy = *source;
  copy.id = record::Uuid::v4();
  copy.display_name = name;
  copy.version = 1;
  copy.bundle_version.clear();
  {
    std::shared_lock catalog_lock(catalog_mutex_);
    copy.schema_version = catalog_.schema_version;
  }
  copy.archived_resolved.reset();
  copy.created_at = record::DateTime::now();
  copy.updated_at = record::DateTime::now();
  return insert_new(std::move(copy), presets::ProfileEventOp::Clone, client);
}

}  // namespace profile::store
