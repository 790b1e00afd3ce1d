#include "dispatch/cloud/identity.hpp"

#include "dispatch/method.hpp"
#include "dispatch/serve.hpp"
#include "identity/service.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::identity_arms {

using server::DispatchResult;
using server::RpcError;

DispatchResult status(core::AgentState& state) { return core::to_value(state.identity->status()); }

DispatchResult sign_in(core::AgentState& state) {
  auto [joined, signing_in] = state.identity->begin_sign_in(identity::kSignInTimeLimit);
  return nlohmann::json{
      {"pending", true}, {"joined", joined}, {"signingIn", core::to_value(signing_in)}};
}

DispatchResult sign_out(core::AgentState& state) {
  if (auto out = state.identity->sign_out(); !out) {
    return std::unexpected(RpcError::internal(out.error().text()));
  }
  return nlohmann::json{{"signedIn", false}};
}

DispatchResult cancel_sign_in(core::AgentState& state) {
  const bool cancelled = state.identity->cancel_sign_in();
  return nlohmann::json{{"cancelled", cancelled}};
}

namespace {

using Handler = server::DispatchResult (*)(core::AgentState& state);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"agent.identity.status", 0}, status},
    {{"agent.identity.signIn", 0}, sign_in},
    {{"agent.identity.signOut", 0}, sign_out},
    {{"agent.identity.cancelSignIn", 0}, cancel_sign_in},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

server::DispatchResult dispatch(core::AgentState& state, const std::string& method) {
  return serve(kMethods, method, state);
}

}  // namespace dispatch::cloud::identity_arms
