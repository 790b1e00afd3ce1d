#pragma once
// Adaptive print rules: agent.adaptive.{list,set,remove,fire_manual_event} over the state's
// registry (core/adaptive_rules.hpp). Only manual events fire rules; an adjustment is audited,
// not sent to the printer, and a macro is only logged.
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::adaptive {

// The family's table: agent.adaptive.*.
const MethodTable& table();

}  // namespace dispatch::printing::adaptive
