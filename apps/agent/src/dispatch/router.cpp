#include "dispatch/router.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "core/db.hpp"
#include "dispatch/assistant/assistant.hpp"
#include "dispatch/assistant/window_methods.hpp"
#include "dispatch/catalog/catalog.hpp"
#include "dispatch/cloud/ai_cloud.hpp"
#include "dispatch/cloud/chats.hpp"
#include "dispatch/cloud/errors.hpp"
#include "dispatch/cloud/external_url.hpp"
#include "dispatch/cloud/failure_trigger.hpp"
#include "dispatch/cloud/feedback.hpp"
#include "dispatch/cloud/identity.hpp"
#include "dispatch/cloud/prefs_system.hpp"
#include "dispatch/cloud/print_records.hpp"
#include "dispatch/cloud/recording.hpp"
#include "dispatch/cloud/telemetry.hpp"
#include "dispatch/cloud/traceability.hpp"
#include "dispatch/printers/cloud_printers.hpp"
#include "dispatch/printers/printer_calibration.hpp"
#include "dispatch/printers/printer_connection.hpp"
#include "dispatch/printers/printer_device.hpp"
#include "dispatch/printers/printer_registry.hpp"
#include "dispatch/printing/adaptive.hpp"
#include "dispatch/printing/print_confirm.hpp"
#include "dispatch/printing/print_control.hpp"
#include "dispatch/printing/print_jobs.hpp"
#include "dispatch/printing/print_submit.hpp"
#include "dispatch/profiles/active_set.hpp"
#include "dispatch/profiles/bundle.hpp"
#include "dispatch/profiles/filament_catalog.hpp"
#include "dispatch/profiles/history.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/profile_methods.hpp"
#include "dispatch/profiles/rx517.hpp"
#include "dispatch/profiles/setting.hpp"
#include "dispatch/profiles/suggestion.hpp"
#include "dispatch/slice_jobs/slice_jobs.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/store/store.hpp"

namespace dispatch {
namespace {

using server::DispatchResult;
using server::RpcError;

// The apply lock is read over the preset store's connection.
std::expected<void, profile::bundle::BundleError> check_apply_lock(core::AgentState& state) {
  return profile::bundle::lock::apply_lock_holder(*state.preset_db);
}

DispatchResult not_implemented(std::string method) {
  return std::unexpected(RpcError::method_not_found(std::move(method)));
}

// A family handler that completes in the call: on the blocking pool when its row says so (files
// and the database), else here. The work is the caller's local, alive while this waits.
template <class Work>
boost::asio::awaitable<DispatchResult> run(core::AgentState& state, MethodFlags flags, Work& work) {
  if ((flags & kBlockingPool) == 0) co_return work();
  DispatchResult result = co_await base::run_blocking(*state.runtime, work);
  co_return result;
}

// The profile families below the preset store.
DispatchResult profile_family(core::AgentState& state, const server::CallContext& context,
                              Family family, const std::string& method,
                              const nlohmann::json& params) {
  auto& store = *state.presets;
  switch (family) {
    case Family::SliceResolver: return profiles::profile_methods::resolve_slice_once(store, params);
    case Family::ProfileReaders: return profiles::profile_methods::dispatch(store, method, params);
    case Family::Suggestion:
      return profiles::suggestion::dispatch(store, state.events, context, method, params);
    case Family::Rx517: return profiles::rx517::dispatch(store, method, params);
    case Family::ActiveSet:
      return profiles::active_set::dispatch(store, state.events, state.idex_dual_extruder_enabled,
                                            context, method, params);
    case Family::FilamentCatalog:
      return profiles::filament_catalog::dispatch(store, state.events, context, method, params);
    case Family::PrinterCalibration:
      return printers::printer_calibration::dispatch(store, state.events, method, params);
    default: return not_implemented(method);
  }
}

boost::asio::awaitable<DispatchResult> route_call(std::shared_ptr<core::AgentState> state,
                                                  std::optional<server::CallContext> caller,
                                                  std::string method, nlohmann::json params) {
  // Families that tell callers apart see the agent's own calls as a caller of no known kind.
  server::CallContext context = caller.value_or(server::CallContext{});
  const Route found = find_route(method);
  if ((found.flags & kProfileChanging) != 0) {
    if (auto free = check_apply_lock(*state); !free) {
      co_return std::unexpected(RpcError::custom(free.error().rpc_code(), free.error().text()));
    }
  }
  // Arms that wait; their outcome is taken into a local before it is returned.
  DispatchResult awaited;
  switch (found.family) {
    case Family::SliceResolver:
    case Family::ProfileReaders:
    case Family::Suggestion:
    case Family::Rx517:
    case Family::ActiveSet:
    case Family::FilamentCatalog:
    case Family::PrinterCalibration: {
      auto work = [state, context, family = found.family, method = std::move(method),
                   params = std::move(params)] {
        return profile_family(*state, context, family, method, params);
      };
      awaited = co_await run(*state, found.flags, work);
      co_return awaited;
    }
    case Family::Preset:
    case Family::Setting:
    case Family::History: {
      // The "profile." names the readers do not serve are the preset family's to refuse.
      auto work = [state, context, family = found.family, method = std::move(method),
                   params = std::move(params)] {
        if (family == Family::Setting) {
          return profiles::setting::dispatch(*state, context, method, params);
        }
        if (family == Family::Preset)
          return profiles::preset::dispatch(*state, context, method, params);
        return profiles::history::dispatch(*state, context, method, params);
      };
      awaited = co_await run(*state, found.flags, work);
      co_return awaited;
    }
    case Family::Bundle: {
      // An apply or rollback reloads the preset store itself, under the apply lock.
      auto ctx = state->bundles;
      auto work = [ctx, method = std::move(method), params = std::move(params)] {
        return profiles::bundle::handle_bundle_method(*ctx, method, params);
      };
      awaited = co_await run(*state, found.flags, work);
      co_return awaited;
    }
    case Family::Catalog:
      awaited = co_await catalog::handle(state, context, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrinterRegistry:
      co_return printers::printer_registry::dispatch(*state, method, std::move(params));
    case Family::CloudPrinters:
      awaited = co_await printers::cloud_printers::list_cloud(*state);
      co_return awaited;
    case Family::PrinterConnection:
      awaited = co_await printers::printer_connection::dispatch(state, std::move(method),
                                                                std::move(params));
      co_return awaited;
    case Family::PrinterDevice:
      awaited =
          co_await printers::printer_device::dispatch(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrintSubmit:
      awaited = co_await printing::print_submit::submit(state, caller, std::move(params));
      co_return awaited;
    case Family::PrintJobs: co_return printing::print_jobs::list_jobs(*state, std::move(params));
    case Family::PrintControl:
      awaited =
          co_await printing::print_control::dispatch(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrintConfirmation:
      awaited = co_await printing::print_confirm::request_confirm(state, std::move(params));
      co_return awaited;
    case Family::Window:
      awaited = co_await assistant::window_methods::handle(state, context, std::move(method),
                                                           std::move(params));
      co_return awaited;
    case Family::Adaptive:
      awaited = co_await printing::adaptive::handle(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::AiCloud:
      awaited = co_await cloud::ai_cloud::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::AiStream:
      awaited = co_await cloud::ai_stream::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::Chats: co_return cloud::chats::dispatch(*state, method, std::move(params));
    case Family::Feedback:
      awaited = co_await cloud::feedback::submit(*state, std::move(params));
      co_return awaited;
    case Family::Slice:
      awaited = co_await slice_jobs::handle(state, std::move(context), std::move(method),
                                            std::move(params));
      co_return awaited;
    case Family::Identity: co_return cloud::identity_arms::dispatch(*state, method);
    case Family::Prefs: co_return cloud::prefs_system::dispatch(*state, method, std::move(params));
    case Family::Telemetry:
      co_return cloud::telemetry_arms::dispatch(*state, method, std::move(params));
    case Family::ExternalUrl:
      awaited = co_await cloud::external_url::open_url(*state, std::move(params));
      co_return awaited;
    case Family::PrintRecords:
      awaited = co_await cloud::print_records::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::Traceability:
      awaited = co_await cloud::traceability::handle(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::RecordingDownload:
      awaited = co_await cloud::recording::download_recording(state, std::move(params));
      co_return awaited;
    case Family::Errors:
      // The test executable's deliberate failure; the shipped agent has none.
      if (auto trigger = cloud::errors::failure_trigger();
          trigger != nullptr && method == cloud::errors::kFailureTriggerMethod) {
        awaited = co_await trigger(state, std::move(params));
        co_return awaited;
      }
      co_return cloud::errors::handle_errors_method(method, std::move(params), state->prefs,
                                                    cloud::errors::installed_reporter());
    case Family::Assistant:
      awaited = co_await assistant::handle_assistant(state->assistant_hub, state, context,
                                                     std::move(method), std::move(params));
      co_return awaited;
    case Family::NotServed: break;
  }
  co_return not_implemented(std::move(method));
}

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                server::CallContext context, std::string method,
                                                nlohmann::json params) {
  DispatchResult result =
      co_await route_call(std::move(state), context, std::move(method), std::move(params));
  co_return result;
}

}  // namespace dispatch
