#pragma once
// The AI cloud methods (quota, health, profileSuggest, verifyPart, reportOutcome) and the streamed
// geometry methods (geometrySuggest with agent.ai.stream_event deltas, geometryChat).
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}
namespace profile {
struct SettingsSchema;
}

namespace dispatch::cloud::ai_cloud {

// The agent.ai.* rows of the method registry that the AI service answers at once.
std::span<const MethodInfo> methods();

// agent.ai.quota, health, profileSuggest, verifyPart, reportOutcome.
boost::asio::awaitable<server::DispatchResult> handle(core::AgentState& state, std::string method,
                                                      nlohmann::json params);

// Setting changes the service proposes for a profile, told of the catalog's keys and, when asked,
// of the user's reviewed prints that fit the profile; the result adds their job ids.
boost::asio::awaitable<server::DispatchResult> profile_suggest(core::AgentState& state,
                                                               nlohmann::json params);

// Gives an AI context object the list of every setting key, in catalog order.
void add_valid_keys(nlohmann::json& context, const profile::SettingsSchema& catalog);

}  // namespace dispatch::cloud::ai_cloud

namespace dispatch::cloud::ai_stream {

// The agent.ai.* rows of the method registry that the AI service answers in a stream.
std::span<const MethodInfo> methods();

boost::asio::awaitable<server::DispatchResult> handle(core::AgentState& state, std::string method,
                                                      nlohmann::json params);

}  // namespace dispatch::cloud::ai_stream
