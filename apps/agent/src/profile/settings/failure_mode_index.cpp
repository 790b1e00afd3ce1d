/*
 * Inverts the catalog, from settings that list failure modes to modes that list settings.
 */
#include "profile/settings/failure_mode_index.hpp"

namespace profile::settings {

std::string failure_mode_key(record::FailureMode mode) {
  return std::string(record::enum_text(mode));
}

FailureModeIndex::FailureModeIndex(const SettingsSchema& catalog) {
  for (const auto& def : catalog.defs) {
    for (const auto& name : def.failure_modes) {
      auto& defs = by_mode_[name];
      // Definitions are visited one after another, so a repeat of a mode within one definition can
      // only meet itself at the back of the list.
      if (defs.empty() || defs.back() != &def) defs.push_back(&def);
    }
  }
}

const std::vector<const SettingDef*>& FailureModeIndex::settings_for(
    record::FailureMode mode) const {
  // Static because a reference is returned; a local vector would be gone by then.
  static const std::vector<const SettingDef*> kNone;
  if (by_mode_.empty()) return kNone;
  auto it = by_mode_.find(failure_mode_key(mode));
  return it == by_mode_.end() ? kNone : it->second;
}

}  // namespace profile::settings
