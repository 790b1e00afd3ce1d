#pragma once
// The settings an author saved in a 3MF project, in another slicer's vocabulary, turned into the
// agent's own: only process settings the assistant may set, each text converted by the
// setting's type and checked against its definition, at most 60 per map with the commonly shown
// ones first. Also the rule that turns a numeric text into a number when the model edits a
// setting. Pure functions; none fails.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.hpp"
#include "model_intake/manifest.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/setting_value.hpp"

namespace assistant::author_settings {

inline constexpr std::size_t kMaxConvertedSettings = 60;
inline constexpr std::size_t kMaxStringBytes = 1024;

struct ConvertedSettings {
  std::vector<records::KeyValue> settings;  // at most 60, basic_visible first
  std::vector<std::string> dropped;         // definition keys, catalog order
};

// One foreign map (foreign key -> text) against the catalog.
ConvertedSettings convert_foreign_settings(const std::map<std::string, std::string>& foreign,
                                           std::span<const profile::settings::SettingDef> catalog);

// An object taken in from the 3MF: its part id and its name in the author's slicer.
struct TakenInObject {
  std::string part_id;
  std::string author_name;
};

// Nothing when there is nothing to report (no setting kept, none dropped).
std::optional<records::ObjectSettingsResult> convert_author_settings(
    const model_intake::AuthorSettings& author, std::span<const TakenInObject> objects,
    std::span<const profile::settings::SettingDef> catalog);

// A number from an edited setting's text ("15%" gives 15.0 for a float): an int or float value
// for those two types, else nothing.
std::optional<record::SettingValue> coerce_setting_text(std::string_view text,
                                                        record::SettingType type);

}  // namespace assistant::author_settings
