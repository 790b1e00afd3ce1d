#pragma once
// The AI cloud methods (quota, health, profileSuggest, verifyPart, reportOutcome) and the streamed
// geometry methods (geometrySuggest with agent.ai.stream_event deltas, geometryChat).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace profile::settings {
struct SettingsSchema;
}  // namespace profile::settings

namespace dispatch::cloud::ai_cloud {

// The family's table: the agent.ai.* methods the AI service answers at once (quota, health,
// profileSuggest, verifyPart, reportOutcome).
const MethodTable& table();

// Setting changes the service proposes for a profile, told of the catalog's keys and, when asked,
// of the user's reviewed prints that fit the profile; the result adds their job ids.
boost::asio::awaitable<server::DispatchResult> profile_suggest(const Call& call);

// Gives an AI context object the list of every setting key, in catalog order.
void add_valid_keys(nlohmann::json& context, const profile::settings::SettingsSchema& catalog);

}  // namespace dispatch::cloud::ai_cloud

namespace dispatch::cloud::ai_stream {

// The family's table: the agent.ai.* methods the AI service answers in a stream.
const MethodTable& table();

}  // namespace dispatch::cloud::ai_stream
