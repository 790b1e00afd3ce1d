#include "dispatch/printing/adaptive.hpp"

#include "base/log.hpp"
#include "core/adaptive_rules.hpp"
#include "core/adjustment_audit.hpp"
#include "core/db.hpp"
#include "core/jobs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printing/print_control.hpp"
#include "dispatch/result_mapping.hpp"
#include "record/json.hpp"
#include "record/number.hpp"

namespace dispatch::printing::adaptive {
namespace {

namespace asio = boost::asio;
using core::AdaptiveRuleRegistry;
using nlohmann::json;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Of the printer's 16 newest jobs, the first not yet finished nor merely uploaded.
std::optional<jobs::PrintJobRecord> find_active_job(core::AgentState& state,
                                                    const std::string& printer_id) {
  try {
    auto conn = state.db->lock();
    for (auto& job : jobs::list_jobs(*conn, jobs::JobFilter{printer_id, std::nullopt}, 16)) {
      using S = jobs::JobState;
      if (job.state == S::Queued || job.state == S::Uploading || job.state == S::Printing ||
          job.state == S::Paused) {
        return job;
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string short_id(const std::string& id) { return id.substr(0, 8); }

// Writes the audit row; false when it could not be written.
bool audit_parameter_adjustment(core::AgentState& state, const jobs::PrintJobRecord& job,
                                const requests::AdaptiveRule& rule, const std::string& parameter,
                                double delta) {
  try {
    jobs::record_adjustment(*state.db->lock(),
                            {.job_id = job.id,
                             .printer_id = job.printer_id,
                             .timestamp = unix_seconds(),
                             .actor = "user",
                             .actor_session = rule.id,
                             .parameter_kind = parameter,
                             .old_value = std::nullopt,
                             .new_value = delta,
                             .reason = "adaptive rule " + rule.id + " (" + rule.name + ")"});
    return true;
  } catch (const std::exception& e) {
    base::log::warn("audit_parameter_adjustment write failed",
                    {{"e", base::chain_text(e)}, {"job_id", job.id}});
    return false;
  }
}

asio::awaitable<std::string> run_action(std::shared_ptr<core::AgentState> state,
                                        const requests::AdaptiveRule& rule,
                                        const std::string& printer_id,
                                        const requests::AdaptiveAction& action) {
  using A = requests::AdaptiveAction;
  if (auto* adjust = std::get_if<A::AdjustParameter>(&action.variant)) {
    std::string parameter = record::to_value(*adjust).at("parameter").get<std::string>();
    std::string head = "adjust " + parameter + " " + record::signed_delta(adjust->delta);
    auto job = find_active_job(*state, printer_id);
    if (!job) co_return head + " -> skipped (no active job to audit against)";
    // An audit that was not written must not read as done.
    if (!audit_parameter_adjustment(*state, *job, rule, parameter, adjust->delta)) {
      co_return head + " -> audit failed";
    }
    co_return head + " -> audited (adapter call deferred)";
  }
  if (auto* notify = std::get_if<A::NotifyOperator>(&action.variant)) {
    base::log::info("adaptive notify: " + notify->message, {{"printer_id", printer_id}});
    co_return "notify -> " + notify->message;
  }
  if (auto* macro = std::get_if<A::ExecuteMacro>(&action.variant)) {
    base::log::warn("adaptive macro: deferred (adapter not wired)", {{"macro", macro->name}});
    co_return "macro " + macro->name + " -> deferred (adapter not wired)";
  }
  const bool pause = std::holds_alternative<A::PausePrint>(action.variant);
  const std::string verb = pause ? "pause" : "abort";
  auto job = find_active_job(*state, printer_id);
  if (!job) co_return verb + " -> no active job";
  // As the client would steer the job.
  const Call steer{
      state, {}, pause ? "agent.print.pause" : "agent.print.cancel", json{{"job_id", job->id}}};
  DispatchResult result;
  if (pause) {
    result = co_await print_control::pause(steer);
  } else {
    result = co_await print_control::cancel(steer);
  }
  if (!result) co_return verb + " -> error: " + server::rpc_error_text(result.error());
  co_return verb + " job " + short_id(job->id) + " -> ok";
}

asio::awaitable<DispatchResult> list_rules(const Call& call) {
  const std::shared_ptr<AdaptiveRuleRegistry>& registry = call.state->adaptive_rules;
  json rules = json::array();
  for (const auto& rule : registry->list()) rules.push_back(record::to_value(rule));
  co_return json{{"rules", std::move(rules)}};
}

asio::awaitable<DispatchResult> set_rule(const Call& call) {
  const std::shared_ptr<AdaptiveRuleRegistry>& registry = call.state->adaptive_rules;
  json params = call.params;
  auto p = read_params<requests::AdaptiveRuleParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  std::string id = p->rule.id;
  registry->upsert(std::move(p->rule));
  co_return json{{"rule_id", id}};
}

asio::awaitable<DispatchResult> remove_rule(const Call& call) {
  const std::shared_ptr<AdaptiveRuleRegistry>& registry = call.state->adaptive_rules;
  json params = call.params;
  auto p = read_params<requests::AdaptiveRuleIdParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (!registry->remove(p->rule_id)) co_return std::unexpected(RpcError::not_found(p->rule_id));
  co_return json{{"removed", true}};
}

asio::awaitable<DispatchResult> fire_manual_event(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const std::shared_ptr<AdaptiveRuleRegistry>& registry = call.state->adaptive_rules;
  json params = call.params;
  auto p = read_params<requests::ManualEventParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto fired = registry->fire_event(p->event_label);
  const std::string reason = "manual:" + p->event_label;
  for (const auto& rule : fired) {
    std::vector<std::string> outcomes;
    for (const auto& action : rule.actions) {
      std::string outcome = co_await run_action(state, rule, p->printer_id, action);
      outcomes.push_back(std::move(outcome));
    }
    state->events.adaptive.send(core::AdaptiveEvent{json{{"rule_id", rule.id},
                                                         {"rule_name", rule.name},
                                                         {"printer_id", p->printer_id},
                                                         {"reason", reason},
                                                         {"action_outcomes", outcomes},
                                                         {"timestamp", unix_seconds()}}});
  }
  co_return json{{"rules_fired", fired.size()}};
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.adaptive.list"}, list_rules},
    {{"agent.adaptive.set"}, set_rule},
    {{"agent.adaptive.remove"}, remove_rule},
    {{"agent.adaptive.fire_manual_event"}, fire_manual_event},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::adaptive
