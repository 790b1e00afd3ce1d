#pragma once
// The method router: the one place where the agent recognises a method name. Each family declares
// its methods in a table of its own (method.hpp); the registry the router reads gathers them
// (method_table.hpp), and the RPC session and the connection learn from the same registry what
// they must know of a method. No other code compares method names.
//
// For every authenticated call the RPC session hands over the agent state, the caller's context,
// the method name (compared byte for byte) and the params value (null when the request had
// none). The router finds the row that serves the name (or the fallback of the namespace it falls
// in), refuses profile-changing methods while a bundle operation holds the apply lock, runs the
// handler (on the blocking pool when its family's table says so) and returns its outcome: a JSON
// result or an RpcError. A name it does not serve answers "not implemented: " + the name (-32601).
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method_table.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch {

boost::asio::awaitable<server::DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                        server::CallContext context,
                                                        std::string method, nlohmann::json params);

}  // namespace dispatch
