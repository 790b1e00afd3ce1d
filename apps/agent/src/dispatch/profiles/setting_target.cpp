#include "dispatch/profiles/setting_target.hpp"

#include <mutex>

#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/active_set/units.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/store.hpp"

namespace dispatch::profiles::setting {
namespace {

using profile::ProfileError;
using record::SettingScope;

// One more than the deepest chain the lock walk accepts, so that a too deep chain still fails.
constexpr int kChainCopyLimit = 17;
constexpr std::string_view kUserLockHint = "key is locked and cannot be written by user";

}  // namespace

record::PresetKind kind_of(SettingScope scope) {
  switch (scope) {
    case SettingScope::Process: return record::PresetKind::Process;
    case SettingScope::Filament: return record::PresetKind::Filament;
    case SettingScope::Machine: return record::PresetKind::Machine;
    case SettingScope::Extruder: return record::PresetKind::Extruder;
  }
  return record::PresetKind::Process;
}

std::expected<void, server::RpcError> check_user_lock(core::AgentState& state,
                                                      const record::Uuid& preset_id,
                                                      const std::string& key,
                                                      const server::CallContext* call) {
  // Only the preset's own chain takes part: copying it is far cheaper than the whole map.
  profile::presets::PresetMap chain;
  std::optional<record::Uuid> next = preset_id;
  for (int hops = 0; next && hops <= kChainCopyLimit && !chain.contains(*next); ++hops) {
    auto p = state.presets->get(*next);
    if (!p) break;
    next = p->inherits_id;
    chain.emplace(p->id, std::move(*p));
  }
  auto level = profile::presets::effective_lock_level(chain, preset_id, key);
  if (!level) return std::unexpected(server::RpcError::internal(level.error().text()));
  const auto caller =
      profile::store::effective_caller(profile::store::WriteCaller::User, edit_client(call));
  if (!profile::store::lock_allows(*level, caller)) {
    return std::unexpected(from_profile_error(ProfileError::locked(key, *level, kUserLockHint)));
  }
  return {};
}

std::expected<record::Uuid, ProfileError> ensure_writable_target(core::AgentState& state,
                                                                 SettingScope scope,
                                                                 std::optional<std::uint32_t> slot,
                                                                 const record::Uuid& preset_id,
                                                                 const server::CallContext* call) {
  auto& store = *state.presets;
  auto preset = store.get(preset_id);
  if (!preset) return std::unexpected(preset.error());
  if (preset->source == record::PresetSource::User) return preset_id;

  std::lock_guard fork_guard(*state.preset_fork_lock);
  // A call that waited here may find the fork another call made and activated meanwhile.
  if (auto now = profile::store::active_preset_for_scope(*store.connection(), scope, slot);
      now && *now != preset_id) {
    auto current = store.get(*now);
    if (current && current->source == record::PresetSource::User &&
        current->inherits_id == preset_id) {
      return *now;
    }
  }

  const auto kind = kind_of(scope);
  auto fork =
      store.derive_preset(preset_id, kind, preset->display_name + " (custom)", edit_client(call));
  if (!fork) return std::unexpected(fork.error());
  if (auto made = store.get(*fork)) {
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetCreated{
                                        profile::store::preset_to_dto(*made)}});
  }

  if (scope == SettingScope::Filament || scope == SettingScope::Extruder) {
    const std::uint32_t head = slot.value_or(0);
    // The fork takes its scope's side of the head; the other side stays as bound.
    const bool filament = scope == SettingScope::Filament;
    auto bound = profile::active_set::bind_head(
        *store.connection(), head,
        filament ? profile::active_set::BindingEdit() : profile::active_set::BindingEdit(*fork),
        filament ? profile::active_set::BindingEdit(*fork) : profile::active_set::BindingEdit(),
        record::BindingOrigin::User);
    if (!bound) return std::unexpected(bound.error());
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::SlotBindingChanged{
                                        head, bound->extruder, bound->filament}});
  } else {
    auto activated = store.activate_preset(kind, *fork, edit_client(call));
    if (!activated) return std::unexpected(activated.error());
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetActivated{
                                        scope, *fork, std::nullopt}});
  }
  return *fork;
}

}  // namespace dispatch::profiles::setting
