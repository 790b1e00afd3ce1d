#pragma once
// history.events, history.key_timeline and history.revert_event: browsing the profile event
// log, the values one setting went through, and undoing one change.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "profile/history/history_journal.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/settings/settings_schema.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::history {

// The family's table: history.*.
const MethodTable& table();

// The timeline of one key of one preset, newest first. `events` are the preset's value changes
// of the key, oldest first. Values kept for less than ten minutes are left out.
nlohmann::json build_key_timeline(
    const requests::Preset& preset, const std::string& key,
    const std::vector<::profile::history::journal::JournalEntry>& events,
    const profile::presets::PresetMap& presets, const profile::settings::SettingsSchema& catalog);

}  // namespace dispatch::profiles::history
