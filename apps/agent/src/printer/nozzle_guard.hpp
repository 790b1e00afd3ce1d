#pragma once
// Whether a G-code file is an output of the agent's slicing daemon, told from its name and folder
// alone: "job-<26 A-Z/0-9>.gcode" (or ".send.gcode") directly in the slice folder. Only a slice
// folder that passes the private-folder checks counts, so a file planted in a look-alike folder
// of another user is never taken for ours. Never fails.
#include <filesystem>

namespace printer::nozzle_guard {

bool is_daemon_slice_output(const std::filesystem::path& path);

}  // namespace printer::nozzle_guard
