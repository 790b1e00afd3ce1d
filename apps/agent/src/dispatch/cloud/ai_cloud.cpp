/*
 * Serves the agent.ai.* calls through two method tables, one for plain requests and one for the
 * geometry calls that read a streamed answer. A handler that takes params decodes them first and
 * returns the decoding error before anything is sent; then it builds the body and awaits the
 * shared NimbusWay client. Most cloud results pass through from_cloud, which keeps the JSON as it
 * is and turns a failure into an internal error with the client's text.
 */
#include "dispatch/cloud/ai_cloud.hpp"

#include "base/utf8.hpp"
#include "dispatch/cloud/ai_quota.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "http/client.hpp"
#include "nimbusway/bodies.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/stream.hpp"
#include "record/json.hpp"
#include "requests/ai_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud {
namespace {

using server::RpcError;

// Takes the result by value so the JSON can be moved out. The kind of the cloud error is not kept:
// a signed-out user and a server failure both arrive as internal errors and differ in their text
// alone.
server::DispatchResult from_cloud(std::expected<nlohmann::json, nimbusway::NimbusWayError> r) {
  if (!r) return std::unexpected(RpcError::internal(r.error().text()));
  return std::move(*r);
}

boost::asio::awaitable<server::DispatchResult> report_outcome(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  // read_params is given a copy of the params, since the call is const and its own params have to
  // stay as they are.
  auto p = read_params<requests::AiOutcomeParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto& client = *state.nimbusway;
  nlohmann::json body{{"usage_id", p->usage_id}};
  // Outcome and verdict are left out of the body when they were not given; they are not sent as
  // null.
  if (p->outcome) body["outcome"] = *p->outcome;
  if (p->verdict) body["verdict"] = *p->verdict;
  // The token has to be there before the request is built, and a failure to get one ends the call
  // with nothing sent.
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(RpcError::internal(token.error().text()));
  http::Request req = client.build_request("POST", client.base_url() + "/v1/ai/outcome", *token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = record::to_compact(body);
  auto resp = co_await client.send(std::move(req), true);
  if (!resp) co_return std::unexpected(RpcError::internal(resp.error().text()));
  // Any 2xx status counts as success: 204 passes, 302 and 404 do not. The body of a good answer is
  // not read.
  if (resp->status < 200 || resp->status > 299) {
    co_return std::unexpected(RpcError::internal(
        nimbusway::NimbusWayError::server(static_cast<std::uint16_t>(resp->status),
                                          base::utf8_lossy(resp->body))
            .text()));
  }
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace

namespace ai_cloud {

namespace {

boost::asio::awaitable<server::DispatchResult> quota(const Call& call) {
  core::AgentState& state = *call.state;
  auto result = co_await ai_quota::quota(state);
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> health(const Call& call) {
  core::AgentState& state = *call.state;
  // Waits up to 120 seconds for the answer.
  auto reply = co_await state.nimbusway->get_json("/v1/ai/health", std::chrono::seconds(120));
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> verify_part(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::AiVerifyPartParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  // An empty list is refused here, so no request is spent on a check with nothing to verify.
  if (p->requirements.empty()) {
    co_return std::unexpected(RpcError::invalid_params("пустой список требований"));
  }
  auto body = nimbusway::verify_part_body(p->requirements, p->geometry_mismatches, p->screenshot,
                                          p->locale);
  // Not post_json: a send failure here names the request.
  auto resp = co_await state.nimbusway->post_request("POST", "/v1/ai/verify-part", std::move(body),
                                                     std::nullopt, true);
  // Two stages of failure: no response at all is reported here, while a response with a bad status
  // is left to check_status.
  if (!resp) co_return std::unexpected(RpcError::internal(resp.error().text()));
  co_return from_cloud(nimbusway::check_status(*resp));
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.ai.quota"}, quota},
    {{"agent.ai.health"}, health},
    {{"agent.ai.verifyPart"}, verify_part},
    {{"agent.ai.reportOutcome"}, report_outcome},
    {{"agent.ai.profileSuggest"}, profile_suggest},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace ai_cloud

namespace ai_stream {

namespace {

boost::asio::awaitable<server::DispatchResult> geometry_suggest(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::AiGeometrySuggestParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  // The trimmed text serves the test alone: a prompt of blanks is refused, and any other prompt is
  // sent with its blanks as given.
  if (base::trim_white_space(p->prompt).empty()) {
    co_return std::unexpected(RpcError::invalid_params("пустой запрос"));
  }
  auto sender = state.events.ai_stream;
  // Reads from the inside out: the base body, then the program snapshot, then the capabilities,
  // and last the flag that asks for a stream.
  auto body = nimbusway::set_stream_flag(nimbusway::add_capabilities(
      nimbusway::add_program_snapshot(
          nimbusway::geometry_suggest_body(p->prompt, p->model, p->printer, p->images, p->format),
          p->program_snapshot),
      p->capabilities));
  // Holds the sender by reference, which works because the sender is a local of this coroutine and
  // outlives the awaited call. The delta is copied into a string, as the view need not outlast the
  // callback.
  auto on_delta = [&sender](std::string_view delta) {
    sender.send(core::AiStreamEvent{"agent.ai.geometrySuggest", std::string(delta)});
  };
  // The deltas go out as events while this await runs; the final reply is still returned as the
  // result of the call.
  auto reply = co_await nimbusway::geometry_stream_call(*state.nimbusway, "/v1/ai/geometry-suggest",
                                                        std::move(body), on_delta);
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> geometry_chat(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::AiGeometryChatParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  // A chat needs at least one message; an empty list is refused before a body is built.
  if (p->messages.empty()) co_return std::unexpected(RpcError::invalid_params("пустой разговор"));
  // Same wrapping as in geometry_suggest but without a program snapshot. The stream flag is set
  // here too, although no delta callback is passed.
  auto body = nimbusway::set_stream_flag(nimbusway::add_capabilities(
      nimbusway::geometry_chat_body(p->messages, p->locale, p->printer, p->model),
      p->capabilities));
  // The chat's deltas are not forwarded: its answer arrives whole as the result.
  auto reply = co_await nimbusway::geometry_stream_call(*state.nimbusway, "/v1/ai/geometry-chat",
                                                        std::move(body), nullptr);
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.ai.geometrySuggest", kEndsWithConnection}, geometry_suggest},
    {{"agent.ai.geometryChat", kEndsWithConnection}, geometry_chat},
});

}  // namespace

// A separate table from the one in ai_cloud, with its own kMethods; a method added to one is not
// found through the other.
const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace ai_stream
}  // namespace dispatch::cloud
