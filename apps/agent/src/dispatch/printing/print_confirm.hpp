#pragma once
// agent.print.request_confirm: a print goes to a printer only after the person at the slicer
// window has seen its preflight and accepted it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/window_event.hpp"
#include "dispatch/method.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::print_confirm {

// The family's table: request_confirm, which waits for the person at the window.
const MethodTable& table();

enum class PrintState { Idle, Printing, Paused, Error, Unknown };

// The filament types by tool index and the tools whose filament use is above zero.
struct GcodeSummary {
  std::vector<std::string> filament_types;
  std::vector<std::uint32_t> used_tools;
};

// The printer's state from its print_stats and idle_timeout objects.
PrintState print_state_of(const nlohmann::json& query_result);

// The problems, warnings and tool lines of the checks before a print.
core::Preflight build_preflight(
    PrintState state, const GcodeSummary& summary,
    const std::optional<printer::filament_systems::FilamentSystemStatus>& system,
    const printer::filament_systems::FilamentSlotsState& slots);

// A preflight whose only problem is that the printer could not be asked.
core::Preflight spool_query_error_text(const std::string& cause);

boost::asio::awaitable<server::DispatchResult> request_confirm(const Call& call);

}  // namespace dispatch::printing::print_confirm
