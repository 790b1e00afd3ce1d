/*
 * Answers three agent.errors.* calls over two pieces of shared state: the stored preferences and
 * the outbox of the process-wide error reporter. The table's rows go through a template that looks
 * up the reporter and passes it on, so the methods themselves can be run with another reporter or
 * with null. Names under the prefix that have no row end in the fallback coroutine.
 */
#include "dispatch/cloud/errors.hpp"

#include "base/log.hpp"
#include "client_errors/reporter.hpp"
#include "core/prefs.hpp"
#include "dispatch/cloud/failure_trigger.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "record/record.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::errors {
namespace {

using client_errors::reporter::ErrorReporter;

inline const base::log::Logger kLog{"vantrel_revazi_agent::dispatch::errors"};

// A null reporter and an outbox that throws while being listed both count as 0, so a status call
// still answers with the two preference flags.
std::size_t queued(client_errors::reporter::ErrorReporter* reporter) {
  if (reporter == nullptr) return 0;
  try {
    return reporter->outbox().list().size();
  } catch (const std::exception& e) {
    kLog.warn("cannot read error outbox queue size", {{"error", e.what()}});
    return 0;
  }
}

}  // namespace

client_errors::reporter::ErrorReporter* installed_reporter() {
  return client_errors::reporter::installed();
}

server::DispatchResult status(const Call& call, ErrorReporter* reporter) {
  prefs::Prefs snapshot = call.state->prefs.snapshot();
  return nlohmann::json{{"enabled", !snapshot.error_reporting_disabled},
                        {"notice_shown", snapshot.error_notice_shown},
                        {"queued", queued(reporter)}};
}

server::DispatchResult set_enabled(const Call& call, ErrorReporter* reporter) {
  auto p = read_params<requests::EnabledParams>(call.params);
  if (!p) return std::unexpected(p.error());
  // The choice is stored before the purge, so a purge that throws is answered as an internal error
  // with reporting already switched off in the preferences. Switching on leaves the outbox alone.
  call.state->prefs.set_error_reporting_and_save(p->enabled);
  if (!p->enabled && reporter != nullptr) {
    try {
      reporter->outbox().purge();
    } catch (const std::exception& e) {
      return std::unexpected(internal_error(e));
    }
  }
  return nlohmann::json{{"enabled", p->enabled}};
}

server::DispatchResult mark_notice_shown(const Call& call, ErrorReporter* /*reporter*/) {
  call.state->prefs.update_and_save([](prefs::Prefs& p) { p.error_notice_shown = true; });
  return nlohmann::json{{"notice_shown", true}};
}

namespace {

// The rows answer with the process-wide reporter.
template <server::DispatchResult (*answer)(const Call&, ErrorReporter*)>
server::DispatchResult with_installed_reporter(const Call& call) {
  // Looked up on each call rather than once for the table, so a reporter installed after the table
  // was first used is still found.
  return answer(call, installed_reporter());
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.errors.status"}, with_installed_reporter<status>},
    {{"agent.errors.set_enabled"}, with_installed_reporter<set_enabled>},
    {{"agent.errors.mark_notice_shown"}, with_installed_reporter<mark_notice_shown>},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"agent.errors.", ""}});

// Any other name is not found; the test executable's deliberate failure aside (the shipped agent
// has none).
boost::asio::awaitable<server::DispatchResult> unknown(const Call& call) {
  // With a null trigger even kFailureTriggerMethod falls through to method-not-found.
  if (auto trigger = failure_trigger();
      trigger != nullptr && call.method == kFailureTriggerMethod) {
    server::DispatchResult awaited = co_await trigger(call.state, call.params);
    co_return awaited;
  }
  co_return std::unexpected(RpcError::method_not_found(call.method));
}

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{
      .methods = kMethods, .namespaces = kNamespaces, .fallback = unknown};
  return kTable;
}

}  // namespace dispatch::cloud::errors
