#pragma once
// agent.print.submit: checks a print before anything is recorded (caller, printer, Vexmoor
// bindings, placeholder slices), records the job `queued` and starts its task; the answer is the
// job record, the rest travels as job events.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/agent_state.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace dispatch::printing::print_submit {

// `context` is none for a submission the agent makes itself (a confirmed print).
boost::asio::awaitable<server::DispatchResult> submit(
    std::shared_ptr<core::AgentState> state, std::optional<server::CallContext> context,
    nlohmann::json params);

// The refusal of a caller's `gcode_path` before anything else is done with it: a path holding a
// NUL, or a file of the agent's own data folder (links resolved); none when it may be read.
boost::asio::awaitable<std::optional<server::RpcError>> refuse_gcode_path(core::AgentState& state,
                                                                         std::string path);

// True when one of the first 8 lines, trimmed, is a placeholder-slice marker.
bool has_stub_marker(std::string_view head);
// The name an inline G-code file gets: unsafe characters replaced, full stops trimmed; empty
// when nothing is left.
std::string sanitize_remote_name(std::string_view name);

}  // namespace dispatch::printing::print_submit
