/*
 * Turns a print job listing request into one query on the job store and a JSON answer. Parameters
 * are checked before the store is touched, so a malformed request never takes the database lock.
 * Both method names in the table lead to the same handler, so a change to it shows under either
 * name.
 */
#include "dispatch/printing/print_jobs.hpp"

#include "core/db.hpp"
#include "core/jobs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/print_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::print_jobs {

DispatchResult list_jobs(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  if (params.is_null()) params = nlohmann::json::object();
  if (!params.is_object()) {
    return std::unexpected(RpcError::invalid_params("params must be an object"));
  }
  auto p = read_params<requests::PrintListParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // The connection guard is a temporary that lives until this statement ends, so the lock covers
  // the query alone and the JSON is built after its release.
  const std::vector<jobs::PrintJobRecord> rows = jobs::list_jobs(
      *state.db->lock(), jobs::JobFilter{std::move(p->printer_id), std::move(p->project_hash)},
      p->limit);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& job : rows) out.push_back(jobs::to_json(job));
  return nlohmann::json{{"jobs", std::move(out)}};
}

namespace {

// Both are the job list: the history is the same listing.
constexpr auto kMethods = std::to_array<Method>({
    {{"agent.print.list_jobs"}, list_jobs},
    {{"agent.print.history"}, list_jobs},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::print_jobs
