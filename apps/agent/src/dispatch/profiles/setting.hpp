#pragma once
// setting.set and setting.apply_batch: writes addressed by setting scope (and head), never by
// preset. The target is the scope's active preset, forked first when it is a shipped one.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::setting {

// The family's table: setting.*.
const MethodTable& table();

}  // namespace dispatch::profiles::setting
