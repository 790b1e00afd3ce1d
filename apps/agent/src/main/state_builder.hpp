#pragma once
// Puts the agent state together from what the start-up has opened: every service of
// core::AgentState, made in the start-up's fixed order. The start-up (main/run_agent.cpp) and
// the tests' whole-state fixture (main/state_testing.hpp) both build it here, so a test state
// has every member the running agent has. Nothing here contacts a peer or starts a task: the
// background work, the bundle poller and the listener are the start-up's to begin.
#include <filesystem>
#include <memory>
#include <string>

#include "core/prefs.hpp"
#include "state/agent_state.hpp"

namespace startup {

// What the agent state is made from.
struct StateParts {
  std::string agent_version;
  core::DataPaths paths;
  prefs::PrefsStore prefs;
  std::shared_ptr<const keystore::Keystore> keystore;
  std::shared_ptr<base::LogCaptures> log_captures;
  // Outlives the state; its io context and blocking pool serve the services made here.
  base::Runtime* runtime = nullptr;
  // The first connection to agent.db, and the preset store's own with the store opened over it.
  std::shared_ptr<db::SharedDb> db;
  std::shared_ptr<db::SharedDb> preset_db;
  std::shared_ptr<profile::store::PresetStore> presets;
  // The sign-in and the NimbusWay client over it; the state gives the service its event sender.
  std::shared_ptr<identity::IdentityService> identity;
  std::shared_ptr<nimbusway::NimbusWayClient> nimbusway;
  bool bundle_sync_enabled = false;
  bool idex_dual_extruder_enabled = true;
};

std::shared_ptr<core::AgentState> build_state(StateParts parts);

}  // namespace startup
