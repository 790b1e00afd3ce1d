#pragma once
// agent.ai.quota: the user's AI allowance, read from the cloud by a task of its own within 6 s.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::ai_quota {

inline constexpr std::chrono::milliseconds kBudget{6000};

boost::asio::awaitable<server::DispatchResult> quota(core::AgentState& state);

}  // namespace dispatch::cloud::ai_quota
