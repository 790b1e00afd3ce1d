/*
 * Connects two calls through the `window_requests` object that the agent state holds. One handler
 * announces a new-project event and suspends in `ask` until there is an answer or the wait runs
 * out. The other takes a request id and an answer from a UI client and hands both to `answer`.
 * Both handlers are local to this file and reach callers through the method table.
 */
#include "dispatch/assistant/window_methods.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "core/window_event.hpp"
#include "core/window_requests.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::assistant::window_methods {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr auto kNewProjectWait = std::chrono::seconds(30);

asio::awaitable<server::DispatchResult> new_project(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  auto& window = *state->window_requests;
  // Checked before asking, so a call with no window open fails at once instead of waiting up to 30
  // seconds.
  if (!window.window_open()) {
    co_return std::unexpected(
        server::RpcError::internal("окно Vantrel Ruridu закрыто: вкладку открывать некому"));
  }
  // The request id comes in as an argument, so the event can be built only once `ask` supplies
  // one.
  std::function<core::WindowEvent(const std::string&)> make_event =
      [](const std::string& request_id) {
        return core::WindowEvent{core::window_event::NewProject{request_id}};
      };
  std::optional<json> answer = co_await window.ask(make_event, kNewProjectWait);
  // Only an empty optional counts as a timeout; a JSON null answer is still a value and is
  // returned as a success.
  if (!answer)
    co_return std::unexpected(server::RpcError::internal("окно не открыло вкладку вовремя"));
  co_return std::move(*answer);
}

asio::awaitable<server::DispatchResult> answer_request(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const server::CallContext& context = call.context;
  const json& params = call.params;
  auto& window = *state->window_requests;
  // Comes before the params are read, so another kind of client gets this refusal even when its
  // params are malformed.
  if (context.client_kind != core::ClientKind::Ui) {
    co_return std::unexpected(
        server::RpcError::invalid_params("на просьбу к человеку отвечает только окно"));
  }
  const auto p = read_members<requests::WindowAnswerParams>(params);
  auto given = requests::required(p.request_id, [](const requests::Lack&) {
    return server::RpcError::invalid_params("missing request_id");
  });
  if (!given) co_return std::unexpected(std::move(given.error()));
  const std::string request_id = std::move(*given);
  json answer = *p.answer.read_or_null();
  // A false return becomes "not found" carrying the id, so the sender learns that its answer was
  // not accepted.
  if (!window.answer(request_id, std::move(answer))) {
    co_return std::unexpected(server::RpcError::not_found(request_id));
  }
  co_return json{{"request_id", request_id}};
}

// A new tab waits for the person at the window to open it; the answer to a question put to them
// comes from the window itself.
constexpr auto kMethods = std::to_array<Method>({
    {{"agent.window.new_project", kEndsWithConnection | kWaitsForPerson}, new_project},
    {{"agent.window.answer"}, answer_request},
});

}  // namespace

const MethodTable& table() {
  // Static storage keeps the returned reference valid after the function returns.
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::assistant::window_methods
