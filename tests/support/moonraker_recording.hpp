#pragma once
// Recordings of what a real Moonraker sent, turned into the fake's scripts. A recording is a JSON
// list of {"t": seconds, "sent" | "received" | "note": ...} in the order seen by its client.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_moonraker.hpp"

namespace support {

struct MoonrakerRecording {
  // The status the reply to the first subscribe carried.
  nlohmann::json subscribe_status;
  // The status each subscribe's reply carried, in the order of the replies.
  std::vector<nlohmann::json> subscribe_statuses;
  // For each `method` message the client sent, in order: every message received after it until
  // the client sent anything else or noted a step, timed from its sending; the reply to it
  // marked as such, and so the first subscribe's reply where it came only then.
  std::vector<std::vector<FakeScriptStep>> answers;
};

// Throws std::runtime_error naming the file when it cannot be read as a recording.
MoonrakerRecording read_moonraker_recording(const std::filesystem::path& file,
                                            const std::string& method);

}  // namespace support
