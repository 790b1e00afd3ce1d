#pragma once
// Support for tests and benchmarks: a whole agent state over a fresh data folder, built by the
// start-up's own builder (main/state_builder.hpp). Its folders, prefs.json, a keystore of a fixed
// key and agent.db are made as the agent's start makes them, the preset store is opened with the
// shipped presets installed, and the cloud clients point at a closed port of 127.0.0.1: nothing
// is contacted unless a test calls them, and then the call fails on the loopback. No task is
// started (no job watcher, no bundle poller) and no slicing daemon runs until a test slices.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/log_captures.hpp"
#include "base/runtime.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "core/prefs.hpp"
#include "identity/config.hpp"
#include "identity/service.hpp"
#include "main/state_builder.hpp"
#include "nimbusway/client.hpp"
#include "profile/store/schema_seeders.hpp"
#include "profile/store/store.hpp"
#include "state/agent_state.hpp"

namespace startup::testing {

// Where the test state's identity provider and NimbusWay cloud are: a port nothing listens on.
inline constexpr const char* kClosedLoopbackUrl = "http://127.0.0.1:1/";

// `runtime` must outlive the state; it need not run unless a test awaits its pools.
inline std::shared_ptr<core::AgentState> whole_state(const std::filesystem::path& dir,
                                                     base::Runtime& runtime) {
  auto paths = core::DataPaths::under(dir);
  for (const auto* folder :
       {&paths.jobs, &paths.outbox, &paths.logs, &paths.assistant, &paths.keystore, &paths.state}) {
    std::filesystem::create_directories(*folder);
  }
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto keystore = std::make_shared<const keystore::Keystore>(paths.keystore, key);
  auto db = db::shared(db::open(paths.db_file, profile::store::schema_seeders()));
  auto preset_db = db::shared(db::open(paths.db_file, profile::store::schema_seeders()));
  auto presets = profile::store::PresetStore::open(paths.profiles, paths.state, preset_db);
  if (!presets)
    throw std::runtime_error("opening the test preset store: " + presets.error().text());
  auto identity = std::make_shared<identity::IdentityService>(
      identity::IdentityConfig{kClosedLoopbackUrl, "client",
                               identity::IdentityConfig::default_scopes()},
      keystore, runtime.io(), &runtime.blocking());
  auto nimbusway =
      std::make_shared<nimbusway::NimbusWayClient>(kClosedLoopbackUrl, identity, runtime.io());
  return build_state(StateParts{
      .agent_version = "0.1.0",
      .paths = paths,
      .prefs = prefs::PrefsStore(paths.prefs_file, prefs::Prefs{}),
      .keystore = keystore,
      .log_captures = std::make_shared<base::LogCaptures>(200),
      .runtime = &runtime,
      .db = std::move(db),
      .preset_db = std::move(preset_db),
      .presets = std::move(*presets),
      .identity = std::move(identity),
      .nimbusway = std::move(nimbusway),
  });
}

}  // namespace startup::testing
