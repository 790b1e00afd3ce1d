#pragma once
// The settings that bear on each print failure mode, looked up by the mode's name: built once
// from the settings catalog for the symptom-based suggestions.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profile/settings/settings_schema.hpp"
#include "record/enums.hpp"

namespace profile::settings {

// The mode's serialised name ("stringing"), or empty when it has none.
std::string failure_mode_key(record::FailureMode mode);

class FailureModeIndex {
 public:
  // Holds references into `catalog`, which must outlive the index.
  explicit FailureModeIndex(const SettingsSchema& catalog);

  // The definitions listing the mode, in catalog order; empty when none does.
  const std::vector<const SettingDef*>& settings_for(record::FailureMode mode) const;

 private:
  std::unordered_map<std::string, std::vector<const SettingDef*>> by_mode_;
};

}  // namespace profile::settings
