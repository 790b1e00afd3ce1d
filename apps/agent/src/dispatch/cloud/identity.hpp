#pragma once
// The agent.identity arms: status, signIn, signOut and cancelSignIn over the identity service.
#include <nlohmann/json.hpp>

#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::identity_arms {

server::DispatchResult status(core::AgentState& state);
server::DispatchResult sign_in(core::AgentState& state);
server::DispatchResult sign_out(core::AgentState& state);
server::DispatchResult cancel_sign_in(core::AgentState& state);

}  // namespace dispatch::cloud::identity_arms
