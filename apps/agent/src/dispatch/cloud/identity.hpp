#pragma once
// The agent.identity arms: status, signIn, signOut and cancelSignIn over the identity service.
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::identity_arms {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
server::DispatchResult dispatch(core::AgentState& state, const std::string& method);

server::DispatchResult status(core::AgentState& state);
server::DispatchResult sign_in(core::AgentState& state);
server::DispatchResult sign_out(core::AgentState& state);
server::DispatchResult cancel_sign_in(core::AgentState& state);

}  // namespace dispatch::cloud::identity_arms
