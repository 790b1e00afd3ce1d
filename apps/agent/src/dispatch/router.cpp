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
#include "dispatch/profiles/bundle.hpp"
#include "dispatch/profiles/history.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/profile_arms.hpp"
#include "dispatch/profiles/setting.hpp"
#include "dispatch/slice_jobs/slice_jobs.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/store.hpp"

namespace dispatch {
namespace {

using server::DispatchResult;
using server::RpcError;

constexpr std::int32_t kCatalogUnavailableCode = -32001;

// The apply lock is read over the preset store's connection; states built without it (tests)
// fall back to the shared first connection.
std::expected<void, profile::bundle::BundleError> check_apply_lock(core::AgentState& state) {
  if (state.preset_db) return profile::bundle::lock::apply_lock_holder(*state.preset_db);
  if (state.db) return profile::bundle::lock::apply_lock_holder(*state.db);
  return {};
}

DispatchResult not_implemented(std::string method) {
  return std::unexpected(RpcError::method_not_found(std::move(method)));
}

DispatchResult printer_registry_arm(core::AgentState& state, std::string& method,
                                    nlohmann::json& params) {
  namespace arm = printers::printer_registry;
  if (method == "agent.printer.list") return arm::list(state, params);
  if (method == "agent.printer.add") return arm::add(state, std::move(params));
  if (method == "agent.printer.update") return arm::update(state, std::move(params));
  if (method == "agent.printer.remove") return arm::remove(state, std::move(params));
  if (method == "agent.printer.forget_api_key") {
    return arm::forget_api_key(state, std::move(params));
  }
  if (method == "agent.printer.set_camera_url") {
    return arm::set_camera_url(state, std::move(params));
  }
  if (method == "agent.printer.ensure_from_cloud") {
    return arm::ensure_from_cloud(state, std::move(params));
  }
  if (method == "agent.camera.subscribe") return arm::camera_subscribe(state, std::move(params));
  return not_implemented(std::move(method));
}

boost::asio::awaitable<DispatchResult> printer_connection_arm(
    std::shared_ptr<core::AgentState> state, std::string method, nlohmann::json params) {
  namespace arm = printers::printer_connection;
  if (method == "agent.printer.connect") {
    auto result = co_await arm::connect(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.disconnect") {
    auto result = co_await arm::disconnect(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.status") co_return arm::status(*state, std::move(params));
  if (method == "agent.printer.probe") {
    auto result = co_await arm::probe(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.probe_camera") {
    auto result = co_await arm::probe_camera(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.scan_lan") co_return arm::scan_lan(*state, std::move(params));
  if (method == "agent.printer.scan_status") co_return arm::scan_status(*state, std::move(params));
  co_return not_implemented(std::move(method));
}

boost::asio::awaitable<DispatchResult> printer_device_arm(std::shared_ptr<core::AgentState> state,
                                                          std::string method,
                                                          nlohmann::json params) {
  namespace arm = printers::printer_device;
  if (method == "agent.printer.passport") {
    auto result = co_await arm::passport(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.set_tool_hotend") {
    auto result = co_await arm::set_tool_hotend(state, std::move(params));
    co_return result;
  }
  if (method == "agent.printer.filament_system") {
    auto result = co_await arm::filament_system(state, std::move(params));
    co_return result;
  }
  co_return not_implemented(std::move(method));
}

DispatchResult print_jobs_arm(core::AgentState& state, std::string& method,
                              nlohmann::json& params) {
  if (method == "agent.print.list_jobs" || method == "agent.print.history") {
    return printing::print_jobs::list_jobs(state, std::move(params));
  }
  // cancel, pause and resume steer a live printer: they come with the printer controller.
  return not_implemented(std::move(method));
}

DispatchResult chats_arm(core::AgentState& state, std::string& method, nlohmann::json& params) {
  namespace arm = cloud::chats;
  if (method == "agent.ai.chatList") return arm::chat_list(state, params);
  if (method == "agent.ai.chatGet") return arm::chat_get(state, std::move(params));
  if (method == "agent.ai.chatSave") return arm::chat_save(state, std::move(params));
  if (method == "agent.ai.chatDelete") return arm::chat_delete(state, std::move(params));
  if (method == "agent.experience.list") return arm::experience_list(state, params);
  if (method == "agent.experience.review") return arm::experience_review(state, std::move(params));
  return not_implemented(std::move(method));
}

DispatchResult prefs_system_arm(core::AgentState& state, std::string& method,
                                nlohmann::json& params) {
  namespace arm = cloud::prefs_system;
  if (method == "agent.prefs.get") return arm::prefs_get(state, params);
  if (method == "agent.prefs.set_language")
    return arm::prefs_set_language(state, std::move(params));
  if (method == "agent.lumen.telemetry.get_status") return arm::telemetry_get_status(state, params);
  if (method == "agent.lumen.telemetry.opt_in") {
    return cloud::telemetry_arms::opt_in(state, std::move(params));
  }
  if (method == "agent.lumen.telemetry.upload_pending")
    return cloud::telemetry_arms::upload_pending(state);
  if (method == "agent.identity.status") return cloud::identity_arms::status(state);
  if (method == "agent.identity.signIn") return cloud::identity_arms::sign_in(state);
  if (method == "agent.identity.signOut") return cloud::identity_arms::sign_out(state);
  if (method == "agent.identity.cancelSignIn") return cloud::identity_arms::cancel_sign_in(state);
  return not_implemented(std::move(method));
}

// Bundle work touches files, archives and the database: it runs on the blocking pool. An apply
// or rollback reloads the preset store itself, under the apply lock.
boost::asio::awaitable<DispatchResult> bundle_arm(std::shared_ptr<core::AgentState> state,
                                                  std::string method, nlohmann::json params) {
  auto ctx = state->bundles;
  if (!ctx) co_return not_implemented(std::move(method));
  auto work = [ctx, method = std::move(method), params = std::move(params)] {
    return profiles::bundle::handle_bundle_method(*ctx, method, params);
  };
  DispatchResult result = co_await base::run_blocking(*state->runtime, work);
  co_return result;
}

}  // namespace

namespace {

boost::asio::awaitable<DispatchResult> route_call(std::shared_ptr<core::AgentState> state,
                                                  std::optional<server::CallContext> caller,
                                                  std::string method, nlohmann::json params) {
  // Families that tell callers apart see the agent's own calls as a caller of no known kind.
  server::CallContext context = caller.value_or(server::CallContext{});
  if (is_profile_changing_method(method)) {
    if (auto free = check_apply_lock(*state); !free) {
      co_return std::unexpected(RpcError::custom(free.error().rpc_code(), free.error().text()));
    }
  }
  // Arms that wait on the cloud; their outcome is taken into a local before it is returned.
  DispatchResult awaited;
  if (method == "agent.printer.list_cloud") {
    awaited = co_await printers::cloud_printers::list_cloud(*state);
    co_return awaited;
  }
  // The profile families read and write the store's files and database: the blocking pool.
  if (const Family family = route(method); profiles::profile_arms::serves(family, method)) {
    auto work = [state, context, family, method = std::move(method), params = std::move(params)] {
      return profiles::profile_arms::handle(*state, context, family, method, params);
    };
    awaited = co_await base::run_blocking(*state->runtime, work);
    co_return awaited;
  }
  switch (route(method)) {
    case Family::Slice:
      awaited = co_await slice_jobs::handle(state, std::move(context), std::move(method),
                                            std::move(params));
      co_return awaited;
    case Family::PrinterRegistry:
      co_return printer_registry_arm(*state, method, params);
    case Family::PrinterConnection:
      awaited = co_await printer_connection_arm(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrinterDevice:
      awaited = co_await printer_device_arm(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrinterCalibration: {
      // The values are kept in the preset store: the blocking pool, like the profile families.
      auto work = [state, method = std::move(method), params = std::move(params)] {
        if (!state->presets) return not_implemented(method);
        return printers::printer_calibration::dispatch(*state->presets, state->events, method,
                                                       params);
      };
      awaited = co_await base::run_blocking(*state->runtime, work);
      co_return awaited;
    }
    case Family::Adaptive:
      awaited = co_await printing::adaptive::handle(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrintSubmit:
      awaited = co_await printing::print_submit::submit(state, caller, std::move(params));
      co_return awaited;
    case Family::PrintConfirmation:
      if (method == "agent.print.request_confirm") {
        awaited = co_await printing::print_confirm::request_confirm(state, std::move(params));
      } else {
        awaited = co_await assistant::window_methods::handle(state, context, std::move(method),
                                                             std::move(params));
      }
      co_return awaited;
    case Family::PrintJobs:
      if (method == "agent.print.cancel") {
        awaited = co_await printing::print_control::cancel(state, std::move(params));
        co_return awaited;
      }
      if (method == "agent.print.pause") {
        awaited = co_await printing::print_control::pause(state, std::move(params));
        co_return awaited;
      }
      if (method == "agent.print.resume") {
        awaited = co_await printing::print_control::resume(state, std::move(params));
        co_return awaited;
      }
      co_return print_jobs_arm(*state, method, params);
    case Family::Chats:
      if (method == "agent.feedback.submit") {
        awaited = co_await cloud::feedback::submit(*state, std::move(params));
        co_return awaited;
      }
      co_return chats_arm(*state, method, params);
    case Family::IdentityPrefsSystem:
      if (method == "agent.system.openUrl") {
        awaited = co_await cloud::external_url::open_url(*state, std::move(params));
        co_return awaited;
      }
      co_return prefs_system_arm(*state, method, params);
    case Family::AiCloud:
      awaited = co_await cloud::ai_cloud::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::AiStream:
      awaited = co_await cloud::ai_stream::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::PrintRecords:
      awaited = co_await cloud::print_records::handle(*state, std::move(method), std::move(params));
      co_return awaited;
    case Family::Bundle:
      awaited = co_await bundle_arm(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::Traceability:
      awaited = co_await cloud::traceability::handle(state, std::move(method), std::move(params));
      co_return awaited;
    case Family::Errors:
      if (auto trigger = cloud::errors::failure_trigger();
          trigger != nullptr && method == cloud::errors::kFailureTriggerMethod) {
        awaited = co_await trigger(state, std::move(params));
        co_return awaited;
      }
      co_return cloud::errors::handle_errors_method(method, std::move(params), state->prefs,
                                                    cloud::errors::installed_reporter());
    case Family::Setting:
    case Family::Preset:
    case Family::History: {
      if (!method.starts_with("setting.") && !method.starts_with("preset.") &&
          !method.starts_with("profile.") && !method.starts_with("history.")) {
        co_return not_implemented(std::move(method));
      }
      // Preset files and the database: the blocking pool, like the other profile families.
      // The "profile." names the resolver does not serve are the preset family's to refuse.
      auto work = [state, context, method = std::move(method), params = std::move(params)] {
        if (method.starts_with("setting."))
          return profiles::setting::dispatch(*state, context, method, params);
        if (method.starts_with("preset.") || method.starts_with("profile.")) {
          return profiles::preset::dispatch(*state, context, method, params);
        }
        return profiles::history::dispatch(*state, context, method, params);
      };
      awaited = co_await base::run_blocking(*state->runtime, work);
      co_return awaited;
    }
    case Family::Assistant:
      if (!state->assistant_hub) co_return not_implemented(std::move(method));
      awaited = co_await assistant::handle_assistant(state->assistant_hub, state, context,
                                                     std::move(method), std::move(params));
      co_return awaited;
    case Family::RecordingDownload:
      awaited = co_await cloud::recording::download_recording(state, std::move(params));
      co_return awaited;
    case Family::Catalog:
      // Only a state built without the cloud client (tests) lacks the catalog.
      if (!state->catalog) {
        co_return std::unexpected(RpcError::custom(
            kCatalogUnavailableCode, "catalog unavailable: NimbusWay not configured"));
      }
      awaited = co_await catalog::handle(state, context, std::move(method), std::move(params));
      co_return awaited;
    default:
      // Families whose handlers are not built answer like an unknown name.
      co_return not_implemented(std::move(method));
  }
}

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                server::CallContext context,
                                                std::string method, nlohmann::json params) {
  DispatchResult result =
      co_await route_call(std::move(state), context, std::move(method), std::move(params));
  co_return result;
}

}  // namespace dispatch
