#pragma once
// What the /rpc route works with: the agent state, the session token, and the dispatch seam and
// method directory that the method router fills in.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "server/call_context.hpp"
#include "server/method_directory.hpp"
#include "server/rpc_error.hpp"
#include "state/agent_state.hpp"

namespace server {

using DispatchResult = std::expected<nlohmann::json, RpcError>;

// Serves one authenticated call (any method but `hello`): the method text and the `params`
// value exactly as received. Runs on an io thread; long work belongs on the blocking pool.
using DispatchFn = std::function<boost::asio::awaitable<DispatchResult>(
    std::shared_ptr<core::AgentState> state, CallContext context, std::string method,
    nlohmann::json params)>;

struct ServerState {
  // The listener's count of one connection, carried by every copy of its state; declared first so
  // that it goes last, after the agent state's share. Empty outside a connection.
  std::shared_ptr<const void> connection_share{};
  std::shared_ptr<core::AgentState> agent;
  // 64 lower-case hexadecimal characters; the only access control of /rpc.
  std::shared_ptr<const std::string> token;
  // Empty until the router exists: every authenticated call then answers
  // "not implemented: " + method (-32601).
  DispatchFn dispatch;
  // What the connection and the session know of each method; filled in with the router.
  MethodDirectory methods{};
  // Every time limit of the /rpc set-up (reading the upgrade request, the WebSocket handshakes)
  // is divided by this. The agent keeps 1; tests shrink minutes to milliseconds with it.
  int time_divisor = 1;
  // The time of the deadlines of connections before their hello; tests steer it.
  std::shared_ptr<const base::Clock> clock = base::system_clock();
};

}  // namespace server
