// The store's active-set writes and the preset health read: each runs one operation under the
// connection lock.
#include "profile/store/preset_health.hpp"
#include "profile/store/store.hpp"

namespace profile::store {

// The conn local lives until the function returns, so the connection stays locked while the call
// runs and its result is built. Errors from the active_set function go back unchanged.
std::expected<void, ProfileError> PresetStore::set_spool_count(std::uint32_t count) {
  auto conn = connection_->lock();
  return active_set::set_spool_count(conn.get(), count);
}

// An empty filament or machine_slot is handed on as it is, and no index is checked at this level.
std::expected<void, ProfileError> PresetStore::upsert_spool(
    std::uint32_t spool_idx, const std::optional<record::Uuid>& filament, std::uint32_t head_idx,
    const std::optional<std::string>& machine_slot, record::BindingOrigin origin) {
  auto conn = connection_->lock();
  return active_set::upsert_spool(conn.get(), spool_idx, filament, head_idx, machine_slot, origin);
}

std::expected<void, ProfileError> PresetStore::set_print_head(std::optional<std::uint32_t> head) {
  auto conn = connection_->lock();
  return active_set::set_print_head(conn.get(), head);
}

std::expected<active_set::ExtruderCountChange, ProfileError> PresetStore::set_extruder_count(
    std::uint32_t count, bool dual_extruder_enabled) {
  auto conn = connection_->lock();
  return active_set::set_extruder_count(conn.get(), count, dual_extruder_enabled);
}

// Health is read with only the connection and the id: neither presets_map_ nor its mutex is
// involved, so this lock is the only one taken here.
std::expected<dto::PresetHealth, ProfileError> PresetStore::preset_health(const record::Uuid& id) {
  auto conn = connection_->lock();
  return preset_health::get(conn.get(), id);
}

std::expected<std::map<std::string, dto::PresetHealth>, ProfileError>
PresetStore::preset_healths() {
  auto conn = connection_->lock();
  return preset_health::get_all(conn.get());
}

}  // namespace profile::store

namespace profile::active_set {

// Takes the store instead of a connection, so the caller needs no connection handle of its own.
std::expected<ActiveSet, ProfileError> load_locked(store::PresetStore& store) {
  return store.load_active_set();
}

}  // namespace profile::active_set
