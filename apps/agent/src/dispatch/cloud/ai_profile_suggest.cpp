/*
 * Asks the AI service for setting changes to a profile and returns its checked reply as JSON.
 * Parameters are read first, then stored prints if asked for, and only then is the request sent,
 * so an error in either stops the call before the network. The loaded prints are used twice: as
 * text appended to the context and as the job ids added to the result.
 */
#include <chrono>

#include "core/db.hpp"
#include "core/print_experience.hpp"
#include "dispatch/cloud/ai_cloud.hpp"
#include "dispatch/result_mapping.hpp"
#include "http/client.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/reply_check.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "requests/ai_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::ai_cloud {

using server::RpcError;

boost::asio::awaitable<server::DispatchResult> profile_suggest(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  // The client is looked for before the parameters, so an agent without the cloud says so
  // whatever it was asked.
  auto p = read_params<requests::AiProfileSuggestParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());

  std::vector<nlohmann::json> experience;
  if (p->use_print_experience) {
    // Must run before `p->profile` is moved from below. The lock is a temporary of this statement,
    // so it is released before the coroutine suspends on the request.
    experience = print_experience::load_ai_context(*state.db->lock(), p->profile);
  }
  nlohmann::json profile = std::move(p->profile);
  add_valid_keys(profile, state.presets->settings_schema());

  nlohmann::json body{
      {"profile", std::move(profile)},
      {"context", p->context.value_or("") + print_experience::format_observations(experience)}};
  if (!p->images.empty()) body["images"] = std::move(p->images);
  if (p->model) body["model"] = *p->model;

  // A suggestion is one long model call.
  auto response = co_await state.nimbusway->post_request(
      "POST", "/v1/ai/profile-suggest", std::move(body), std::chrono::seconds(210), true);
  if (!response) co_return std::unexpected(RpcError::internal(response.error().text()));
  auto reply = nimbusway::read_reply<nimbusway::ProfileSuggestResponse>(*response);
  if (!reply) co_return std::unexpected(RpcError::internal(reply.error().text()));

  nlohmann::json result = record::to_value(*reply);
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& entry : experience) {
    auto id = entry.find("job_id");
    // An entry without a job id gives null, so the ids match the loaded prints in number and
    // order.
    ids.push_back(id == entry.end() ? nlohmann::json(nullptr) : *id);
  }
  result["experience_ids"] = std::move(ids);
  co_return result;
}

}  // namespace dispatch::cloud::ai_cloud
