#include "dispatch/router.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "dispatch/ai_cloud.hpp"
#include "dispatch/chats.hpp"
#include "dispatch/errors.hpp"
#include "dispatch/external_url.hpp"
#include "dispatch/feedback.hpp"
#include "dispatch/identity.hpp"
#include "dispatch/print_records.hpp"
#include "dispatch/prefs_system.hpp"
#include "dispatch/telemetry.hpp"
#include "dispatch/print_jobs.hpp"
#include "dispatch/printer_registry.hpp"
#include "profile/bundle/lock.hpp"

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
  namespace arm = printer_registry;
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

DispatchResult print_jobs_arm(core::AgentState& state, std::string& method,
                              nlohmann::json& params) {
  if (method == "agent.print.list_jobs" || method == "agent.print.history") {
    return print_jobs::list_jobs(state, std::move(params));
  }
  // cancel, pause and resume steer a live printer: they come with the printer controller.
  return not_implemented(std::move(method));
}

DispatchResult chats_arm(core::AgentState& state, std::string& method, nlohmann::json& params) {
  namespace arm = chats;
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
  namespace arm = prefs_system;
  if (method == "agent.prefs.get") return arm::prefs_get(state, params);
  if (method == "agent.prefs.set_language") return arm::prefs_set_language(state, std::move(params));
  if (method == "agent.lumen.telemetry.get_status") return arm::telemetry_get_status(state, params);
  if (method == "agent.lumen.telemetry.opt_in") {
    return telemetry_arms::opt_in(state, std::move(params));
  }
  if (method == "agent.lumen.telemetry.upload_pending") return telemetry_arms::upload_pending(state);
  if (method == "agent.identity.status") return identity_arms::status(state);
  if (method == "agent.identity.signIn") return identity_arms::sign_in(state);
  if (method == "agent.identity.signOut") return identity_arms::sign_out(state);
  if (method == "agent.identity.cancelSignIn") return identity_arms::cancel_sign_in(state);
  return not_implemented(std::move(method));
}

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                server::CallContext /*context*/,
                                                std::string method, nlohmann::json params) {
  if (is_profile_changing_method(method)) {
    if (auto free = check_apply_lock(*state); !free) {
      co_return std::unexpected(RpcError::custom(free.error().rpc_code(), free.error().text()));
    }
  }
  if (method == "agent.printer.list_cloud") co_return co_await list_cloud::list_cloud(*state);
  switch (route(method)) {
    case Family::PrinterRegistry:
      co_return printer_registry_arm(*state, method, params);
    case Family::PrintJobs:
      co_return print_jobs_arm(*state, method, params);
    case Family::Chats:
      if (method == "agent.feedback.submit") {
        co_return co_await feedback::submit(*state, std::move(params));
      }
      co_return chats_arm(*state, method, params);
    case Family::IdentityPrefsSystem:
      if (method == "agent.system.openUrl") {
        co_return co_await external_url::open_url(*state, std::move(params));
      }
      co_return prefs_system_arm(*state, method, params);
    case Family::AiCloud:
      co_return co_await ai_cloud::handle(*state, std::move(method), std::move(params));
    case Family::AiStream:
      co_return co_await ai_stream::handle(*state, std::move(method), std::move(params));
    case Family::PrintRecords:
      co_return co_await print_records::handle(*state, std::move(method), std::move(params));
    case Family::Errors:
      co_return errors::handle_errors_method(method, std::move(params), state->prefs,
                                             errors::installed_reporter());
    case Family::Catalog:
      // The cloud catalog needs the NimbusWay client, which this agent does not have yet.
      co_return std::unexpected(RpcError::custom(
          kCatalogUnavailableCode, "catalog unavailable: NimbusWay not configured"));
    default:
      // Families whose handlers are not built answer like an unknown name.
      co_return not_implemented(std::move(method));
  }
}

}  // namespace dispatch
