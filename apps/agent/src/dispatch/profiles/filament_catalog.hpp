#pragma once
// The `filament_catalog.*` methods: the local catalog of filaments (shipped and user entries),
// the link of a filament preset to an entry, and the user's own physics of a material (a
// shipped entry is forked into a user one, never rewritten). Blocking.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "dispatch/method.hpp"
#include "record/setting_value.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::profiles::filament_catalog {

// The family's table: filament_catalog.*.
const MethodTable& table();

// The preset's own non-blank text value of a key, untrimmed.
std::optional<std::string> preset_text_value(const record::SettingValues& values,
                                             const std::string& key);

}  // namespace dispatch::profiles::filament_catalog
