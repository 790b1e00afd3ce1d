#pragma once
// agent.window.new_project and agent.window.answer: asking the person at the slicer window for a
// new project tab, and the window's answers to what the agent asked it (a print to confirm, a
// tab to open).
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::assistant::window_methods {

// The family's table: agent.window.*.
const MethodTable& table();

}  // namespace dispatch::assistant::window_methods
