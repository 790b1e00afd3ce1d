/*
 * Stores the telemetry opt-in level in the shared prefs and reports the state of the outbox
 * folder. Both handlers answer synchronously and make no cloud call.
 */
#include "dispatch/cloud/telemetry.hpp"

#include "base/utf8.hpp"
#include "core/prefs.hpp"
#include "dispatch/cloud/prefs_system.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::telemetry_arms {

server::DispatchResult opt_in(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::OptInLevelParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // The level is parsed before the prefs are touched, so an unknown name leaves the saved level as
  // it was.
  auto level = prefs::opt_in_level_from_text(p->level);
  if (!level) {
    return std::unexpected(
        RpcError::invalid_params("unknown opt-in level: " + base::excerpt(p->level) +
                                 " (expected off/anonymous/frames/geometry)"));
  }
  state.prefs.set_byte_pref_and_save(*level);
  return nlohmann::json{{"opt_in_level", prefs::to_text(*level)}};
}

// The call's params are not read, so a failure can only come from reading the outbox and is
// reported as internal. Only "outbox" varies; the other two members are constants.
server::DispatchResult upload_pending(const Call& call) {
  core::AgentState& state = *call.state;
  auto outbox = telemetry_outbox_status(state.outbox_dir);
  if (!outbox) return std::unexpected(RpcError::internal(outbox.error()));
  return nlohmann::json{
      {"outbox", to_json(*outbox)}, {"upload_endpoint_configured", false}, {"uploaded", 0}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.lumen.telemetry.opt_in"}, opt_in},
    {{"agent.lumen.telemetry.upload_pending"}, upload_pending},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::telemetry_arms
