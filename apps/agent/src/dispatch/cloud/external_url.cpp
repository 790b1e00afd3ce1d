/*
 * Opens a link in the user's browser after checking it against one permitted host. The coroutine
 * reads the parameters, hands check and launch together to the runtime's blocking executor, and
 * turns the outcome into a reply: a refused link is an invalid-params error, a failed launch an
 * internal one.
 */
#include "dispatch/cloud/external_url.hpp"

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "http/link.hpp"
#include "platform/browser.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::external_url {

std::expected<std::string, std::string> check_allowed(std::string_view link) {
  // Read as the browser that will open it reads it: the default port and an empty user name
  // are gone, the host is lower case.
  auto url = http::parse_link(link);
  // A link that cannot be parsed gets the same text as one that is refused.
  if (!url) return std::unexpected(std::string(kNotAllowed));
  if (url->scheme() != "https" || url->has_port() || url->has_userinfo() ||
      url->host_type() != boost::urls::host_type::name || url->encoded_host() != kSiteHost) {
    return std::unexpected(std::string(kNotAllowed));
  }
  return std::string(url->buffer());
}

boost::asio::awaitable<server::DispatchResult> open_url(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::OpenUrl>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  // The closure holds its own copy of the link and opens the normalised text that check_allowed
  // returned, so what was checked is what the browser gets.
  auto work = [link = p->url]() -> std::expected<void, RpcError> {
    auto allowed = check_allowed(link);
    if (!allowed) return std::unexpected(RpcError::invalid_params(allowed.error()));
    auto opened = platform::open_browser(*allowed);
    if (!opened) {
      return std::unexpected(RpcError::internal("не удалось открыть браузер: " + opened.error()));
    }
    return {};
  };
  // A default-constructed outcome means success, so both the normal path and the catch below have
  // to assign it.
  std::expected<void, RpcError> outcome;
  try {
    auto ran = co_await base::async::run_on<std::expected<void, RpcError>>(
        state.runtime->blocking(), work);
    outcome = ran ? std::move(*ran)
                  : std::unexpected(RpcError::internal("не удалось открыть браузер: task failed"));
  } catch (const std::exception& e) {
    outcome =
        std::unexpected(RpcError::internal(std::string("не удалось открыть браузер: ") + e.what()));
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return nlohmann::json{{"ok", true}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.system.openUrl"}, open_url},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::external_url
