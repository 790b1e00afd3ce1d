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

server::DispatchResult from_cloud(std::expected<nlohmann::json, nimbusway::NimbusWayError> r) {
  if (!r) return std::unexpected(RpcError::internal(r.error().text()));
  return std::move(*r);
}

boost::asio::awaitable<server::DispatchResult> report_outcome(core::AgentState& state,
                                                              nlohmann::json params) {
  auto p = read_params<requests::AiOutcomeParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto& client = *state.nimbusway;
  nlohmann::json body{{"usage_id", p->usage_id}};
  if (p->outcome) body["outcome"] = *p->outcome;
  if (p->verdict) body["verdict"] = *p->verdict;
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(RpcError::internal(token.error().text()));
  http::Request req = client.build_request("POST", client.base_url() + "/v1/ai/outcome", *token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = record::to_compact(body);
  auto resp = co_await client.send(std::move(req), true);
  if (!resp) co_return std::unexpected(RpcError::internal(resp.error().text()));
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

boost::asio::awaitable<server::DispatchResult> quota(core::AgentState& state,
                                                     nlohmann::json params) {
  auto result = co_await ai_quota::quota(state);
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> health(core::AgentState& state,
                                                      nlohmann::json params) {
  auto reply = co_await state.nimbusway->get_json("/v1/ai/health", std::chrono::seconds(120));
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> verify_part(core::AgentState& state,
                                                           nlohmann::json params) {
  auto p = read_params<requests::AiVerifyPartParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (p->requirements.empty()) {
    co_return std::unexpected(RpcError::invalid_params("пустой список требований"));
  }
  auto body = nimbusway::verify_part_body(p->requirements, p->geometry_mismatches, p->screenshot,
                                          p->locale);
  // Not post_json: a send failure here names the request.
  auto resp = co_await state.nimbusway->post_request("POST", "/v1/ai/verify-part", std::move(body),
                                                     std::nullopt, true);
  if (!resp) co_return std::unexpected(RpcError::internal(resp.error().text()));
  co_return from_cloud(nimbusway::check_status(*resp));
}

boost::asio::awaitable<server::DispatchResult> report_outcome_call(core::AgentState& state,
                                                                   nlohmann::json params) {
  auto result = co_await report_outcome(state, std::move(params));
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> profile_suggest_call(core::AgentState& state,
                                                                    nlohmann::json params) {
  auto result = co_await profile_suggest(state, std::move(params));
  co_return result;
}

using Handler = boost::asio::awaitable<server::DispatchResult> (*)(core::AgentState& state,
                                                                   nlohmann::json params);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"agent.ai.quota", 0}, quota},
    {{"agent.ai.health", 0}, health},
    {{"agent.ai.verifyPart", 0}, verify_part},
    {{"agent.ai.reportOutcome", 0}, report_outcome_call},
    {{"agent.ai.profileSuggest", 0}, profile_suggest_call},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

boost::asio::awaitable<server::DispatchResult> handle(core::AgentState& state, std::string method,
                                                      nlohmann::json params) {
  const auto* row = find_method(kMethods, method);
  if (row == nullptr) co_return std::unexpected(RpcError::method_not_found(std::move(method)));
  server::DispatchResult result = co_await row->handler(state, std::move(params));
  co_return result;
}

}  // namespace ai_cloud

namespace ai_stream {

namespace {

boost::asio::awaitable<server::DispatchResult> geometry_suggest(core::AgentState& state,
                                                                nlohmann::json params) {
  auto p = read_params<requests::AiGeometrySuggestParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (base::trim_white_space(p->prompt).empty()) {
    co_return std::unexpected(RpcError::invalid_params("пустой запрос"));
  }
  auto sender = state.events.ai_stream;
  auto body = nimbusway::set_stream_flag(nimbusway::add_capabilities(
      nimbusway::add_program_snapshot(
          nimbusway::geometry_suggest_body(p->prompt, p->model, p->printer, p->images, p->format),
          p->program_snapshot),
      p->capabilities));
  auto on_delta = [&sender](std::string_view delta) {
    sender.send(core::AiStreamEvent{"agent.ai.geometrySuggest", std::string(delta)});
  };
  auto reply = co_await nimbusway::geometry_stream_call(*state.nimbusway, "/v1/ai/geometry-suggest",
                                                        std::move(body), on_delta);
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

boost::asio::awaitable<server::DispatchResult> geometry_chat(core::AgentState& state,
                                                             nlohmann::json params) {
  auto p = read_params<requests::AiGeometryChatParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (p->messages.empty()) co_return std::unexpected(RpcError::invalid_params("пустой разговор"));
  auto body = nimbusway::set_stream_flag(nimbusway::add_capabilities(
      nimbusway::geometry_chat_body(p->messages, p->locale, p->printer, p->model),
      p->capabilities));
  // The chat's deltas are not forwarded: its answer arrives whole as the result.
  auto reply = co_await nimbusway::geometry_stream_call(*state.nimbusway, "/v1/ai/geometry-chat",
                                                        std::move(body), nullptr);
  server::DispatchResult result = from_cloud(std::move(reply));
  co_return result;
}

using Handler = boost::asio::awaitable<server::DispatchResult> (*)(core::AgentState& state,
                                                                   nlohmann::json params);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"agent.ai.geometrySuggest", kEndsWithConnection}, geometry_suggest},
    {{"agent.ai.geometryChat", kEndsWithConnection}, geometry_chat},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

boost::asio::awaitable<server::DispatchResult> handle(core::AgentState& state, std::string method,
                                                      nlohmann::json params) {
  const auto* row = find_method(kMethods, method);
  if (row == nullptr) co_return std::unexpected(RpcError::method_not_found(std::move(method)));
  server::DispatchResult result = co_await row->handler(state, std::move(params));
  co_return result;
}

}  // namespace ai_stream
}  // namespace dispatch::cloud
