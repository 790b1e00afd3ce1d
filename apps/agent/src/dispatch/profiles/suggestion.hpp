#pragma once
// The `suggestion.*` and `ai.*` methods: an AI client reads the catalog and the change log and
// proposes values; the user inspects, accepts (staging the value in the AI overlay) or rejects
// them, and commits a scope's staged values into a preset. Deciding is the slicer window's:
// assistant (MCP) callers may not accept, reject or commit. Blocking.
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::profiles::suggestion {

// The family's table: suggestion.* and ai.*.
const MethodTable& table();

}  // namespace dispatch::profiles::suggestion
