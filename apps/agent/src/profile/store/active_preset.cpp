/*
 * Finds the preset in force for a setting scope by loading the active set and the older triple
 * over one connection and choosing per scope. The overload taking the shared database holds its
 * lock while the one taking a connection does the work. Both sources are loaded before the choice,
 * so a failure in either ends the lookup.
 */
#include "profile/store/active_preset.hpp"

#include <string>

#include "profile/active_set/active_set.hpp"
#include "profile/store/init.hpp"
#include "record/record.hpp"

namespace profile::store {
namespace {

using record::SettingScope;

ProfileError nothing_active(SettingScope scope, std::optional<std::uint32_t> slot) {
  std::string text = "no active preset for scope ";
  text += record::enum_text(scope);
  if (slot) text += " slot " + std::to_string(*slot);
  text += "; activate or bind a preset first";
  return ProfileError::other(text);
}

}  // namespace

std::expected<record::Uuid, ProfileError> active_preset_for_scope(
    db::SharedDb& db, SettingScope scope, std::optional<std::uint32_t> slot) {
  auto conn = db.lock();
  return active_preset_for_scope(conn.get(), scope, slot);
}

std::expected<record::Uuid, ProfileError> active_preset_for_scope(
    db::Connection& conn, SettingScope scope, std::optional<std::uint32_t> slot) {
  auto set = active_set::load(conn);
  if (!set) return std::unexpected(set.error());
  auto triple = active_triple::load(conn);
  if (!triple) return std::unexpected(triple.error());

  std::optional<record::Uuid> found;
  switch (scope) {
    case SettingScope::Filament:
      // A named slot is answered from the set alone: if slot 2 is absent or has no filament, the
      // result is the error even when the triple names one. Without a slot, the first slot counts,
      // then the triple.
      if (slot) {
        if (const auto* s = set->slot(*slot)) found = s->filament_preset_id;
      } else if (!set->slots.empty() && set->slots.front().filament_preset_id) {
        found = set->slots.front().filament_preset_id;
      } else {
        found = triple->filament;
      }
      break;
    case SettingScope::Machine:
      found = set->machine_preset_id ? set->machine_preset_id : triple->machine;
      break;
    case SettingScope::Extruder:
      // No slot means slot 0, and there is no fallback, since the triple has no extruder member.
      if (const auto* s = set->slot(slot.value_or(0))) found = s->extruder_preset_id;
      break;
    case SettingScope::Process:
      found = set->process_preset_id ? set->process_preset_id : triple->process;
      break;
  }
  if (!found) return std::unexpected(nothing_active(scope, slot));
  return *found;
}

}  // namespace profile::store
