#include "dispatch/cloud/errors.hpp"

#include "base/log.hpp"
#include "client_errors/reporter.hpp"
#include "core/prefs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "record/record.hpp"
#include "requests/printer_params.hpp"

namespace dispatch::cloud::errors {
namespace {

inline const base::log::Logger kLog{"vantrel_revazi_agent::dispatch::errors"};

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

namespace {

struct Call {
  nlohmann::json& params;
  prefs::PrefsStore& prefs;
  client_errors::reporter::ErrorReporter* reporter;
};

using Handler = server::DispatchResult (*)(const Call& call);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"agent.errors.status", 0},
     [](const Call& c) -> server::DispatchResult {
       prefs::Prefs snapshot = c.prefs.snapshot();
       return nlohmann::json{{"enabled", !snapshot.error_reporting_disabled},
                             {"notice_shown", snapshot.error_notice_shown},
                             {"queued", queued(c.reporter)}};
     }},
    {{"agent.errors.set_enabled", 0},
     [](const Call& c) -> server::DispatchResult {
       auto p = read_params<requests::EnabledParams>(std::move(c.params));
       if (!p) return std::unexpected(p.error());
       c.prefs.set_error_reporting_and_save(p->enabled);
       if (!p->enabled && c.reporter != nullptr) {
         try {
           c.reporter->outbox().purge();
         } catch (const std::exception& e) {
           return std::unexpected(internal_error(e));
         }
       }
       return nlohmann::json{{"enabled", p->enabled}};
     }},
    {{"agent.errors.mark_notice_shown", 0},
     [](const Call& c) -> server::DispatchResult {
       c.prefs.update_and_save([](prefs::Prefs& p) { p.error_notice_shown = true; });
       return nlohmann::json{{"notice_shown", true}};
     }},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

server::DispatchResult handle_errors_method(const std::string& method, nlohmann::json params,
                                            prefs::PrefsStore& prefs,
                                            client_errors::reporter::ErrorReporter* reporter) {
  if (const auto* row = find_method(kMethods, method))
    return row->handler({params, prefs, reporter});
  return std::unexpected(RpcError::method_not_found(method));
}

}  // namespace dispatch::cloud::errors
