#include "dispatch/cloud/telemetry.hpp"

#include "core/agent_state.hpp"
#include "core/prefs.hpp"
#include "dispatch/cloud/prefs_system.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/printer_params.hpp"

namespace dispatch::cloud::telemetry_arms {

server::DispatchResult opt_in(core::AgentState& state, nlohmann::json params) {
  auto p = read_params<requests::OptInLevelParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  auto level = prefs::opt_in_level_from_text(p->level);
  if (!level) {
    return std::unexpected(RpcError::invalid_params("unknown opt-in level: " + p->level +
                                                    " (expected off/anonymous/frames/geometry)"));
  }
  try {
    state.prefs.set_byte_pref_and_save(*level);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
  return nlohmann::json{{"opt_in_level", prefs::to_text(*level)}};
}

server::DispatchResult upload_pending(core::AgentState& state) {
  auto outbox = telemetry_outbox_status(state.outbox_dir);
  if (!outbox) return std::unexpected(RpcError::internal(outbox.error()));
  return nlohmann::json{
      {"outbox", to_json(*outbox)}, {"upload_endpoint_configured", false}, {"uploaded", 0}};
}

}  // namespace dispatch::cloud::telemetry_arms
