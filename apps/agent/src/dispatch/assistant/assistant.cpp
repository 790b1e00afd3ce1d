/*
 * Starts, cancels and feeds the assistant's turns, which run on their own after the call that
 * started them has been answered. send checks its parameters, registers the turn in the hub and
 * spawns it with the settings from turn_settings. cancel and tool_result then reach that running
 * turn only through the hub, by its turn_id. The table at the end maps the method names to these
 * handlers and refuses the rest as not found.
 */
#include "dispatch/assistant/assistant.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "assistant/download/client.hpp"
#include "assistant/hub.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "identity/service.hpp"
#include "nimbusway/client.hpp"
#include "requests/assistant_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::assistant {

namespace {

using server::DispatchResult;
using server::RpcError;
using json = nlohmann::json;

// Returns the error, or nullopt when the id is fine. Length is counted in code points, not bytes:
// 64 Cyrillic letters take 128 bytes in UTF-8 and still pass, while 65 Latin letters do not.
std::optional<RpcError> check_id(std::string_view field, std::string_view id) {
  const std::size_t n = base::count_code_points(id);
  if (n >= 1 && n <= kMaxIdChars) return std::nullopt;
  return RpcError::invalid_params(fmt::format("{} must be 1..={} characters", field, kMaxIdChars));
}

// Answers as soon as the turn is spawned, so success means accepted, not finished. All parameter
// checks come before begin_turn, so a refused call leaves nothing registered in the hub.
DispatchResult send(const Call& call) {
  const std::shared_ptr<::assistant::hub::AssistantHub>& hub_ptr = call.state->assistant_hub;
  const std::shared_ptr<core::AgentState>& state = call.state;
  // call is const, so a copy is made that read_params may consume.
  json params = call.params;
  auto p = read_params<requests::SendParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // Only path attachments are checked here; a path with a NUL character, for instance, is refused
  // before the turn exists.
  for (const auto& attachment : p->attachments) {
    if (const auto* file = std::get_if<requests::Attachment::Path>(&attachment.variant)) {
      if (auto refused = refuse_unusable_path("attachments.path", file->path.native())) {
        return std::unexpected(std::move(*refused));
      }
    }
  }
  if (auto bad = check_id("turn_id", p->turn_id)) return std::unexpected(*bad);
  if (p->cycle_id) {
    if (auto bad = check_id("cycle_id", *p->cycle_id)) return std::unexpected(*bad);
  }
  // Both ids are copied out because p is moved into the turn below, while turn_id is still needed
  // for the failure path and the answer. A turn without a cycle_id forms a cycle named after
  // itself.
  const std::string turn_id = p->turn_id;
  const std::string cycle_id = p->cycle_id.value_or(turn_id);
  auto& hub = *hub_ptr;
  // Registering before spawning lets a cancel sent right after the answer find the turn, and makes
  // a second send with a running turn or cycle id fail. From here on, a path that does not start
  // the turn has to call end_turn, or the id stays taken.
  auto cancel = hub.begin_turn(turn_id, cycle_id);
  if (!cancel) {
    return std::unexpected(RpcError::invalid_params(
        fmt::format("turn {} or its cycle {} is already running", turn_id, cycle_id)));
  }
  try {
    auto settings = turn_settings(hub_ptr, *state);
    // The strand keeps the turn's own steps from running at the same time even when several
    // threads run the io context. Nobody awaits the turn, so its completion goes to the detached
    // handler.
    base::spawn(boost::asio::make_strand(state->runtime->io()),
                ::assistant::turn::run_turn(std::move(settings), std::move(*p), *cancel),
                base::panic::detached("assistant turn"));
  } catch (const std::exception& e) {
    // The turn never ran: it leaves the hub at once.
    hub.end_turn(turn_id, std::nullopt);
    return std::unexpected(RpcError::internal(e.what()));
  }
  return json{{"turn_id", turn_id}};
}

// Hands the window's answer to the turn waiting for call_id. An answer that nobody waits for, such
// as a second one for the same call, is not an error: it returns accepted false.
DispatchResult tool_result(const Call& call) {
  ::assistant::hub::AssistantHub& hub = *call.state->assistant_hub;
  const server::CallContext& context = call.context;
  json params = call.params;
  auto p = read_params<requests::ToolResultParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // Window answers steer what the turn reads and measures: only the window may give them.
  if (context.client_kind != core::ClientKind::Ui) {
    return std::unexpected(
        RpcError::invalid_params("only the slicer window answers tool requests"));
  }
  ::assistant::ToolAnswer answer = p->ok
                                       ? ::assistant::ToolAnswer(p->result.value_or(nullptr))
                                       : ::assistant::ToolAnswer(p->error.value_or(kNoReasonText));
  const bool accepted = hub.deliver_tool_result(p->turn_id, p->call_id, std::move(answer));
  return json{{"accepted", accepted}};
}

}  // namespace

::assistant::turn::TurnSettings turn_settings(std::shared_ptr<::assistant::hub::AssistantHub> hub,
                                              const core::AgentState& state) {
  ::assistant::turn::TurnSettings s;
  // Fields not set here, among them the download limits and the window timeouts, keep the defaults
  // of TurnSettings.
  s.assistant_dir = state.assistant_dir;
  s.data_dir = state.paths.data_dir;
  s.model_retry_pauses = {std::chrono::seconds(2), std::chrono::seconds(6)};
  s.hub = std::move(hub);
  s.presets = state.presets;
  s.download_client = ::assistant::download::build_client(state.runtime->io(), s.download_limits);
  // A plain pointer into the runtime, which must therefore outlive every turn that holds these
  // settings.
  s.blocking = &state.runtime->blocking();
  // A copy of the client, so a turn keeps the one it began with even if the agent's client is
  // replaced while it runs.
  s.cloud = std::make_shared<const nimbusway::NimbusWayClient>(*state.nimbusway);
  // The sign-in state is asked for when the function is called, not when the settings are made, so
  // a sign-out during a turn can be seen.
  s.session_stored = [identity = state.identity] { return identity->status().signed_in; };
  return s;
}

namespace {

// A turn that is unknown or has already ended gives cancelled false rather than an error.
DispatchResult cancel(const Call& call) {
  auto p = read_params<requests::CancelParams>(call.params);
  if (!p) return std::unexpected(p.error());
  return json{{"cancelled", call.state->assistant_hub->cancel_turn(p->turn_id)}};
}

// A handler is reachable only through its entry here; any other agent.assistant name falls to
// method_not_found.
constexpr auto kMethods = std::to_array<Method>({
    {{"agent.assistant.send"}, send},
    {{"agent.assistant.cancel"}, cancel},
    {{"agent.assistant.tool_result"}, tool_result},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"agent.assistant.", ""}});

}  // namespace

const MethodTable& table() {
  // Static, so the returned reference stays valid for the life of the program.
  static constexpr MethodTable kTable{
      .methods = kMethods, .namespaces = kNamespaces, .fallback = method_not_found};
  return kTable;
}

}  // namespace dispatch::assistant
