/*
 * Routes a call to the module that answers its family, handing each one just the parts of the
 * agent's state it needs. `serves` tells whether a family and name belong here and `handle` makes
 * the call, so a family added to one switch has to be added to the other.
 */
#include "dispatch/profiles/profile_arms.hpp"

#include "dispatch/profiles/active_set.hpp"
#include "dispatch/profiles/filament_catalog.hpp"
#include "dispatch/profiles/profile_methods.hpp"
#include "dispatch/profiles/rx517.hpp"
#include "dispatch/profiles/suggestion.hpp"
#include "profile/store.hpp"

namespace dispatch::profiles::profile_arms {
bool serves(Family family, const std::string& method) {
  switch (family) {
    case Family::SliceResolver:
    case Family::Suggestion:
    case Family::Rx517:
    case Family::FilamentCatalog:
    case Family::ActiveSet:
      return true;
    // This family also holds names that are answered elsewhere, so here alone the method name
    // decides.
    case Family::Preset:
      return profile_methods::serves(method);
    default:
      return false;
  }
}

server::DispatchResult handle(core::AgentState& state, const server::CallContext& context,
                              Family family, const std::string& method,
                              const nlohmann::json& params) {
  // Must come before the dereference below. Without a preset store, even a name that `serves`
  // accepts is answered as an unknown method.
  if (!state.presets) return std::unexpected(server::RpcError::method_not_found(method));
  // Writes during a bundle apply are refused by the router's gate before they reach here.
  auto& store = *state.presets;
  switch (family) {
    case Family::SliceResolver:
      return profile_methods::resolve_slice_once(store, params);
    case Family::Suggestion:
      return suggestion::dispatch(store, state.events, context, method, params);
    case Family::Rx517:
      return rx517::dispatch(store, method, params);
    case Family::Preset:
      return profile_methods::dispatch(store, method, params);
    case Family::ActiveSet:
      return active_set::dispatch(store, state.events, state.idex_dual_extruder_enabled, context,
                                  method, params);
    case Family::FilamentCatalog:
      return filament_catalog::dispatch(store, state.events, context, method, params);
    default:
      return std::unexpected(server::RpcError::method_not_found(method));
  }
}

}  // namespace dispatch::profiles::profile_arms
