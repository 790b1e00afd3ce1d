/*
 * Joins fixed names to the one data folder without touching the disk, so a relative data_dir gives
 * relative paths. A member added to DataPaths stays empty until it is set here.
 */
#include "state/agent_state.hpp"

namespace core {

DataPaths DataPaths::under(const std::filesystem::path& data_dir) {
  DataPaths p;
  p.data_dir = data_dir;
  p.jobs = data_dir / "jobs";
  p.outbox = data_dir / "outbox";
  p.logs = data_dir / "logs";
  p.assistant = data_dir / "assistant";
  p.profiles = data_dir / "profiles";
  p.state = data_dir / "state";
  p.keystore = data_dir / "keystore";
  p.error_outbox = data_dir / "error-outbox";
  p.prefs_file = data_dir / "prefs.json";
  p.db_file = data_dir / "agent.db";
  p.endpoint_file = data_dir / "agent.endpoint";
  return p;
}

}  // namespace core
