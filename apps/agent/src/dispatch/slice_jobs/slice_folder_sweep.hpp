#pragma once
// The slice folder does not grow without end: slice outputs (and daemon work folders) older than
// a day go, and past 512 MiB of outputs the oldest go whatever their age, except the G-code of a
// print job that is not finished yet. The sweep runs at start-up, before each slice and then once
// a day.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "state/agent_state.hpp"

namespace dispatch::slice_jobs {

// The most the slice outputs of the folder hold together after a sweep (files in use aside).
inline constexpr std::uint64_t kSliceFolderMaxBytes = 512ull << 20;

// One sweep of the user's slice folder with `now` as the present; the removed paths.
std::vector<std::filesystem::path> sweep_slice_folder(core::AgentState& state,
                                                      std::chrono::system_clock::time_point now);

// Sweeps now (on the blocking pool) and every day after, for as long as the runtime runs.
void start_slice_folder_sweeper(std::shared_ptr<core::AgentState> state);

}  // namespace dispatch::slice_jobs
