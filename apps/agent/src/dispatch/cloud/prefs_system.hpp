#pragma once
// The preference and telemetry-status arms, and the state of the telemetry outbox folder, where
// payloads wait as "<id>.payload.json" files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud {

inline constexpr std::uint64_t kTelemetryOutboxMaxBytes = 524288000;  // 500 MiB
inline constexpr std::size_t kTelemetryRecentIds = 20;

struct TelemetryOutboxStatus {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> recent_ids;  // newest last-write time first, at most 20
  std::uint64_t max_bytes = kTelemetryOutboxMaxBytes;
};

nlohmann::json to_json(const TelemetryOutboxStatus& status);

// A folder that does not exist is an empty outbox; one that cannot be listed is an error text.
std::expected<TelemetryOutboxStatus, std::string> telemetry_outbox_status(
    const std::filesystem::path& folder);

namespace prefs_system {

// The family's table.
const MethodTable& table();

// {"language": the stored language or "en", "telemetry_opt_in": the level name}.
server::DispatchResult prefs_get(const Call& call);
// {"language"}: exactly "en", "ru", "pl" or "ar", stored in prefs.json.
server::DispatchResult prefs_set_language(const Call& call);
// {"opt_in_level": the level name, "outbox": the outbox status}.
server::DispatchResult telemetry_get_status(const Call& call);

}  // namespace prefs_system
}  // namespace dispatch::cloud
