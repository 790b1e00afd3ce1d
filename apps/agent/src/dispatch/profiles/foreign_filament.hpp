#pragma once
// Mapping the settings of a filament profile exported by another slicer onto the agent's
// filament settings: which foreign key becomes which setting, the text converted by the
// setting's type and checked against its definition. Pure; never fails.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile/settings/settings_schema.hpp"
#include "record/enums.hpp"
#include "record/setting_value.hpp"

namespace dispatch::profiles::foreign {

struct AcceptedValue {
  std::string key;         // the agent's setting
  std::string source_key;  // as the file spells it
  std::string text;        // as the file gives it
  record::SettingValue value;
};

struct RejectedEntry {
  std::string key;
  std::string source_key;
  std::string text;
  std::string reason;
  record::RejectReason code = record::RejectReason::Invalid;
};

struct ForeignMapping {
  std::vector<AcceptedValue> accepted;
  std::vector<RejectedEntry> rejected;
  std::vector<std::string> unmapped;  // ascending
};

// `settings`: foreign key to value text, visited in ascending key order.
ForeignMapping map_foreign_filament_profile(record::ExternalFormat format,
                                            const std::map<std::string, std::string>& settings,
                                            const profile::settings::SettingsSchema& catalog);

// The typed value of a foreign text for a definition, or the message why it has none.
std::expected<record::SettingValue, std::string> convert_foreign_text(
    const std::string& text, const profile::settings::SettingDef& def, bool invert);

// The text of one value of a JSON profile: booleans "1"/"0", numbers their JSON text, strings
// themselves, an array its first element; none for null, objects and empty arrays.
std::optional<std::string> foreign_value_text(const nlohmann::json& value);

}  // namespace dispatch::profiles::foreign
