#pragma once
// One entry of the profile history shown to the user: the event row, where its value came from,
// the preset as it is now, the preset's own value of the key now, and whether the event can
// still be reverted. Written with every key present, in ascending byte order.
#include <map>
#include <string>

#include "profile/history/history_journal.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/value.hpp"

namespace profile::history {

// `ref_times` maps the ids that revert origins refer to onto their ts. Cannot fail.
record::Value history_entry(const ::profile::history::journal::JournalEntry& row,
                            const presets::PresetMap& presets,
                            const settings::SettingsSchema& catalog,
                            const std::map<std::string, std::string>& ref_times);

}  // namespace profile::history
