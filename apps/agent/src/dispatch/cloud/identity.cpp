#include "dispatch/cloud/identity.hpp"

#include "core/agent_state.hpp"
#include "dispatch/method.hpp"
#include "dispatch/serve.hpp"
#include "identity/service.hpp"
#include "printer/controller.hpp"

namespace dispatch::cloud::identity_arms {

using server::DispatchResult;
using server::RpcError;

DispatchResult status(core::AgentState& state) { return core::to_value(state.identity->status()); }

DispatchResult sign_in(core::AgentState& state) {
  auto [joined, signing_in] = state.identity->begin_sign_in(identity::kSignInTimeLimit);
  return nlohmann::json{
      {"pending", true}, {"joined", joined}, {"signingIn", core::to_value(signing_in)}};
}

namespace {

// A printer session opened with the user's bearer would go on taking print, pause and cancel for
// a user who has signed out: it ends, as a forgotten key ends the session that sends it, and the
// client connects the printer again under whoever signs in next.
void end_bearer_sessions(core::AgentState& state) {
  if (!state.printer_controller) return;
  for (const std::string& id : state.printer_controller->connected_ids()) {
    try {
      if (state.printer_controller->adapter(id).sends_bearer()) {
        state.printer_controller->forget(id);
      }
    } catch (const std::exception&) {
      // gone meanwhile: nothing holds the bearer
    }
  }
}

}  // namespace

DispatchResult sign_out(core::AgentState& state) {
  if (auto out = state.identity->sign_out(); !out) {
    return std::unexpected(RpcError::internal(out.error().text()));
  }
  end_bearer_sessions(state);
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
