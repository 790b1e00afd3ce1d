#pragma once
// Support for tests and benchmarks of the arms: an agent state over a fresh data folder, with its
// folders, prefs.json, a keystore of a fixed key and agent.db, as the agent's start makes them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/agent_state.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "core/prefs.hpp"

namespace core::testing {

inline std::shared_ptr<AgentState> agent_state_under(const std::filesystem::path& dir) {
  auto paths = DataPaths::under(dir);
  std::filesystem::create_directories(paths.outbox);
  std::filesystem::create_directories(paths.keystore);
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto state = std::make_shared<AgentState>(AgentState{
      .agent_version = "0.1.0",
      .paths = paths,
      .outbox_dir = paths.outbox,
      .assistant_dir = paths.assistant,
      .prefs = prefs::PrefsStore(paths.prefs_file, prefs::Prefs{}),
      .keystore = std::make_shared<const keystore::Keystore>(paths.keystore, key),
  });
  state->db = db::shared(db::open(paths.db_file, db::Seeders{}));
  return state;
}

}  // namespace core::testing
