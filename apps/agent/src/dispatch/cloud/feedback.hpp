#pragma once
// agent.feedback.submit: the user's comment, an optional screenshot and host log, the agent's own
// scrubbed log tail and build identity, posted to NimbusWay as the signed-in user.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::feedback {

// The family's table.
const MethodTable& table();

// "<system> <release> (<architecture>)" from uname and the build's architecture.
std::string os_text();

boost::asio::awaitable<server::DispatchResult> submit(const Call& call);

}  // namespace dispatch::cloud::feedback
