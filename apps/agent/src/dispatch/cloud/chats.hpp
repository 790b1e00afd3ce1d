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

// The family's table: the methods below.
const MethodTable& table();

// {"chats": [summary, ...]} most recently saved first.
server::DispatchResult chat_list(const Call& call);
// The chat with its payload as a JSON string; an unknown id is "разговор не найден".
server::DispatchResult chat_get(const Call& call);
// {"ok": true}; the store's validation refusals are InvalidParams with their Russian texts.
server::DispatchResult chat_save(const Call& call);
// {"ok": true}, also when no chat had the id.
server::DispatchResult chat_delete(const Call& call);

// The 100 most recent jobs with their snapshots and reviews, as a JSON array.
server::DispatchResult experience_list(const Call& call);
// {"ok": true}; every failure of the review is InvalidParams with its text.
server::DispatchResult experience_review(const Call& call);

}  // namespace dispatch::cloud::chats
