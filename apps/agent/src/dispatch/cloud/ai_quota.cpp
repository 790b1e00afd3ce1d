/*
 * Reads the allowance in a separate coroutine under a time budget and turns each outcome into an
 * answer. A timeout and a failed task get fixed texts and a log line; an error from the cloud
 * keeps its own text.
 */
#include "dispatch/cloud/ai_quota.hpp"

#include "base/log.hpp"
#include "dispatch/cloud/cloud_task.hpp"
#include "nimbusway/client.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::ai_quota {
namespace {

const base::log::Logger kLog{"vantrel_revazi_agent::dispatch::ai_quota"};

using QuotaResult = std::expected<nlohmann::json, nimbusway::NimbusWayError>;

// Takes the shared pointer by value, so the coroutine frame itself keeps the client alive for the
// whole call.
boost::asio::awaitable<QuotaResult> read_quota_task(
    std::shared_ptr<nimbusway::NimbusWayClient> client) {
  {
    auto result = co_await client->ai_quota();
    co_return result;
  }
}

}  // namespace

boost::asio::awaitable<server::DispatchResult> quota(core::AgentState& state) {
  using server::RpcError;
  auto outcome = co_await run_with_budget(read_quota_task(state.nimbusway), kBudget);
  using S = TaskOutcome<QuotaResult>::State;
  if (outcome.state == S::TimedOut) {
    kLog.warn("ai quota: cloud timed out", {{"budget_ms", kBudget.count()}});
    co_return std::unexpected(RpcError::internal("AI limit read timed out"));
  }
  if (outcome.state == S::Failed) {
    kLog.warn("ai quota: cloud call task failed", {{"panicked", outcome.panicked}});
    co_return std::unexpected(RpcError::internal("AI limit read failed"));
  }
  // Two layers: `value` is the task's result, which in turn holds either JSON or a cloud error.
  if (!*outcome.value) co_return std::unexpected(RpcError::internal(outcome.value->error().text()));
  co_return std::move(**outcome.value);
}

}  // namespace dispatch::cloud::ai_quota
