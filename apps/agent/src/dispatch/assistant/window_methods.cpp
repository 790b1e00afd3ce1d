#include "dispatch/assistant/window_methods.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "core/agent_state.hpp"
#include "core/window_event.hpp"
#include "core/window_requests.hpp"

namespace dispatch::assistant::window_methods {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr auto kNewProjectWait = std::chrono::seconds(30);

}  // namespace

asio::awaitable<server::DispatchResult> handle(std::shared_ptr<core::AgentState> state,
                                               server::CallContext context, std::string method,
                                               json params) {
  auto& window = *state->window_requests;
  if (method == "agent.window.new_project") {
    if (!window.window_open()) {
      co_return std::unexpected(
          server::RpcError::internal("окно Vantrel Ruridu закрыто: вкладку открывать некому"));
    }
    std::function<core::WindowEvent(const std::string&)> make_event =
        [](const std::string& request_id) {
          return core::WindowEvent{core::window_event::NewProject{request_id}};
        };
    std::optional<json> answer = co_await window.ask(make_event, kNewProjectWait);
    if (!answer)
      co_return std::unexpected(server::RpcError::internal("окно не открыло вкладку вовремя"));
    co_return std::move(*answer);
  }
  // agent.window.answer
  if (context.client_kind != server::ClientKind::Ui) {
    co_return std::unexpected(
        server::RpcError::invalid_params("на просьбу к человеку отвечает только окно"));
  }
  const json* id = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("request_id"); it != params.end() && it->is_string()) id = &*it;
  }
  if (!id) co_return std::unexpected(server::RpcError::invalid_params("missing request_id"));
  const std::string request_id = id->get<std::string>();
  json answer = params.contains("answer") ? params["answer"] : json(nullptr);
  if (!window.answer(request_id, std::move(answer))) {
    co_return std::unexpected(server::RpcError::not_found(request_id));
  }
  co_return json{{"request_id", request_id}};
}

}  // namespace dispatch::assistant::window_methods
