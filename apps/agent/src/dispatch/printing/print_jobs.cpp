#include "dispatch/printing/print_jobs.hpp"

#include "core/db.hpp"
#include "core/jobs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/print_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::print_jobs {

DispatchResult list_jobs(core::AgentState& state, nlohmann::json params) {
  if (params.is_null()) params = nlohmann::json::object();
  if (!params.is_object()) {
    return std::unexpected(RpcError::invalid_params("params must be an object"));
  }
  auto p = read_params<requests::PrintListParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::vector<jobs::PrintJobRecord> rows = jobs::list_jobs(
      *state.db->lock(), jobs::JobFilter{std::move(p->printer_id), std::move(p->project_hash)},
      p->limit);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& job : rows) out.push_back(jobs::to_json(job));
  return nlohmann::json{{"jobs", std::move(out)}};
}

namespace {

// Both are the job list: the history is the same listing.
constexpr std::array kMethods = {
    MethodInfo{"agent.print.list_jobs", 0, 9},
    MethodInfo{"agent.print.history", 0},
};

}  // namespace

std::span<const MethodInfo> methods() { return kMethods; }

}  // namespace dispatch::printing::print_jobs
