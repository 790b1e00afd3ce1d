#pragma once
// The agent.identity arms: status, signIn, signOut and cancelSignIn over the identity service.
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::identity_arms {

// The family's table.
const MethodTable& table();

server::DispatchResult status(const Call& call);
server::DispatchResult sign_in(const Call& call);
server::DispatchResult sign_out(const Call& call);
server::DispatchResult cancel_sign_in(const Call& call);

}  // namespace dispatch::cloud::identity_arms
