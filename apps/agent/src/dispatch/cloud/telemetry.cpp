#include "dispatch/cloud/telemetry.hpp"

#include "base/utf8.hpp"
#include "core/prefs.hpp"
#include "dispatch/cloud/prefs_system.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "dispatch/serve.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::telemetry_arms {

server::DispatchResult opt_in(core::AgentState& state, nlohmann::json params) {
  auto p = read_params<requests::OptInLevelParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  auto level = prefs::opt_in_level_from_text(p->level);
  if (!level) {
    return std::unexpected(
        RpcError::invalid_params("unknown opt-in level: " + base::excerpt(p->level) +
                                 " (expected off/anonymous/frames/geometry)"));
  }
  state.prefs.set_byte_pref_and_save(*level);
  return nlohmann::json{{"opt_in_level", prefs::to_text(*level)}};
}

server::DispatchResult upload_pending(core::AgentState& state) {
  auto outbox = telemetry_outbox_status(state.outbox_dir);
  if (!outbox) return std::unexpected(RpcError::internal(outbox.error()));
  return nlohmann::json{
      {"outbox", to_json(*outbox)}, {"upload_endpoint_configured", false}, {"uploaded", 0}};
}

namespace {

using Handler = server::DispatchResult (*)(core::AgentState& state, nlohmann::json params);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"agent.lumen.telemetry.opt_in", 0},
     [](core::AgentState& state, nlohmann::json params) {
       return opt_in(state, std::move(params));
     }},
    {{"agent.lumen.telemetry.upload_pending", 0},
     [](core::AgentState& state, nlohmann::json) { return upload_pending(state); }},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

server::DispatchResult dispatch(core::AgentState& state, const std::string& method,
                                nlohmann::json params) {
  return serve(kMethods, method, state, std::move(params));
}

}  // namespace dispatch::cloud::telemetry_arms
