/*
 * Maps four remote calls onto the identity service held in the agent state, turning its results
 * into JSON replies. Signing in only begins here, and its progress or end is followed through the
 * status call.
 */
#include "dispatch/cloud/identity.hpp"

#include "dispatch/method.hpp"
#include "identity/service.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::identity_arms {

using server::DispatchResult;
using server::RpcError;

DispatchResult status(const Call& call) { return core::to_value(call.state->identity->status()); }

DispatchResult sign_in(const Call& call) {
  core::AgentState& state = *call.state;
  // The reply says pending whether or not this call joined a sign-in; "joined" carries that
  // difference.
  auto [joined, signing_in] = state.identity->begin_sign_in(identity::kSignInTimeLimit);
  return nlohmann::json{
      {"pending", true}, {"joined", joined}, {"signingIn", core::to_value(signing_in)}};
}

DispatchResult sign_out(const Call& call) {
  core::AgentState& state = *call.state;
  // The signed-out reply is given only after the service reports success; a failure becomes an
  // internal error with its text.
  if (auto out = state.identity->sign_out(); !out) {
    return std::unexpected(RpcError::internal(out.error().text()));
  }
  return nlohmann::json{{"signedIn", false}};
}

DispatchResult cancel_sign_in(const Call& call) {
  core::AgentState& state = *call.state;
  const bool cancelled = state.identity->cancel_sign_in();
  return nlohmann::json{{"cancelled", cancelled}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.identity.status"}, status},
    {{"agent.identity.signIn"}, sign_in},
    {{"agent.identity.signOut"}, sign_out},
    {{"agent.identity.cancelSignIn"}, cancel_sign_in},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::identity_arms
