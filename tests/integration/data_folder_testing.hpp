#pragma once
// What the data folder tests share: the agent they run, and the folder its first run leaves.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"

namespace data_folder_testing {

inline const std::filesystem::path kAgent = AGENT_EXECUTABLE;

// Starts the agent on `dir` until it is ready and stops it cleanly: its files are all there.
inline void start_once(const support::TempDir& dir) {
  support::AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
  ASSERT_TRUE(agent.wait_for_log("agent ready")) << agent.stderr_text();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0);
}

}  // namespace data_folder_testing
