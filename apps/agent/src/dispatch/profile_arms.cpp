/*
 * Hands a profile call to the module of its family, along with the preset store and those parts of
 * the agent state that the module takes. `serves` tells whether a family accepts a method name and
 * `handle` runs the call; both switch over the same families, so a new one has to be added to
 * both. Methods that write user presets must first pass the bundle apply lock.
 */
#include "dispatch/profile_arms.hpp"

#include "dispatch/active_set.hpp"
#include "dispatch/filament_catalog.hpp"
#include "dispatch/printer_calibration.hpp"
#include "dispatch/profile_methods.hpp"
#include "dispatch/rx517.hpp"
#include "dispatch/slice.hpp"
#include "dispatch/suggestion.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/store.hpp"

namespace dispatch::profile_arms {
namespace {

// Methods outside the router's gated list that still write user presets: a write during a bundle
// apply's folder swap would be lost when the swap completes.
bool writes_user_presets(const std::string& method) {
  // Compared by full name, so a renamed method must be renamed here too or it skips the lock
  // check.
  return method == "active_set.clone_spool_color" || method == "filament_catalog.link_preset" ||
         method == "filament_catalog.unlink_preset";
}

// Asks the preset connection, or the general one when there is none; with neither, the call goes
// ahead unchecked. A refusal keeps the lock error's own code and text.
std::expected<void, server::RpcError> apply_lock_free(core::AgentState& state) {
  const auto& db = state.preset_db ? state.preset_db : state.db;
  if (!db) return {};
  auto free = profile::bundle::lock::apply_lock_holder(*db);
  if (!free)
    return std::unexpected(server::RpcError::custom(free.error().rpc_code(), free.error().text()));
  return {};
}

}  // namespace

// Only `Preset` looks at the name. The other listed families accept any name and leave unknown
// ones to their own dispatch.
bool serves(Family family, const std::string& method) {
  switch (family) {
    case Family::SliceResolver:
    case Family::Suggestion:
    case Family::Rx517:
    case Family::PrinterCalibration:
    case Family::FilamentCatalog:
    case Family::ActiveSet:
      return true;
    case Family::Preset:
      return profile_methods::serves(method);
    default:
      return false;
  }
}

server::DispatchResult handle(core::AgentState& state, const server::CallContext& context,
                              Family family, const std::string& method,
                              const nlohmann::json& params) {
  // Without a preset store the whole family answers as if the method did not exist.
  if (!state.presets) return std::unexpected(server::RpcError::method_not_found(method));
  auto& store = *state.presets;
  if (writes_user_presets(method)) {
    if (auto free = apply_lock_free(state); !free) return std::unexpected(free.error());
  }
  switch (family) {
    case Family::SliceResolver:
      return slice::resolve_slice_once(store, params);
    case Family::Suggestion:
      return suggestion::dispatch(store, state.events, context, method, params);
    case Family::Rx517:
      return rx517::dispatch(store, method, params);
    case Family::PrinterCalibration:
      return printer_calibration::dispatch(store, state.events, method, params);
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

}  // namespace dispatch::profile_arms
