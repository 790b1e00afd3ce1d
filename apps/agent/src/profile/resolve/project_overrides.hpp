#pragma once
// Project overrides: setting changes that belong to the project being sliced, laid over one
// call's resolved configuration and never stored. Failures are plain texts; the caller picks the
// RPC code.
#include <expected>
#include <string>

#include "profile/active_set/active_set.hpp"
#include "profile/resolve/config.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/value.hpp"
#include "requests/preset_params.hpp"

namespace profile::resolve {

// Replaces the key's entry by the override's value (source ai_suggestion, the old entry's
// suggestion id, lock level and linkage flag), also under the definition's engine name. Entries
// locked at CalibrationOnly or above, and keys the map does not hold, are refused.
std::expected<void, std::string> apply_override_value(const requests::Write& write,
                                                      const settings::SettingDef& def,
                                                      ResolvedMap& map);

// Reads params["project_overrides"] (absent: nothing to do) and applies each in order; the
// first failure stops, leaving the earlier ones applied to the call's copy.
std::expected<void, std::string> apply_project_overrides(ResolvedConfig& config,
                                                         const active_set::ActiveSet& set,
                                                         const settings::SettingsSchema& catalog,
                                                         const record::Value& params);

}  // namespace profile::resolve
