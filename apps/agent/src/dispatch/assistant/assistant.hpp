#pragma once
// agent.assistant.send, .cancel and .tool_result: turns registered in the hub and spawned, the
// cancel of a running turn, and the slicer window's answers to a turn's tool requests.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/turn/turn.hpp"
#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::assistant {

// The family's table: agent.assistant.*; any other name of the namespace is not found.
const MethodTable& table();

inline constexpr std::size_t kMaxIdChars = 64;
inline constexpr const char* kNoReasonText = "окно не сообщило причину ошибки";

// What a turn runs with, taken from the agent's state.
::assistant::turn::TurnSettings turn_settings(std::shared_ptr<::assistant::hub::AssistantHub> hub,
                                              const core::AgentState& state);

}  // namespace dispatch::assistant
