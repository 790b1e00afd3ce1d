#pragma once
// The saved generation chats and the print experience arms. Each takes the database lock for one
// store call. Chat contents are opaque text to the agent.
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::chats {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
server::DispatchResult dispatch(core::AgentState& state, const std::string& method,
                                nlohmann::json params);

// {"chats": [summary, ...]} most recently saved first.
server::DispatchResult chat_list(core::AgentState& state, const nlohmann::json& params);
// The chat with its payload as a JSON string; an unknown id is "разговор не найден".
server::DispatchResult chat_get(core::AgentState& state, nlohmann::json params);
// {"ok": true}; the store's validation refusals are InvalidParams with their Russian texts.
server::DispatchResult chat_save(core::AgentState& state, nlohmann::json params);
// {"ok": true}, also when no chat had the id.
server::DispatchResult chat_delete(core::AgentState& state, nlohmann::json params);

// The 100 most recent jobs with their snapshots and reviews, as a JSON array.
server::DispatchResult experience_list(core::AgentState& state, const nlohmann::json& params);
// {"ok": true}; every failure of the review is InvalidParams with its text.
server::DispatchResult experience_review(core::AgentState& state, nlohmann::json params);

}  // namespace dispatch::cloud::chats
