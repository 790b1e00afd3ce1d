#pragma once
// The running process.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

std::uint32_t current_pid();

// The path of the running executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// Raises the soft limit of open descriptors to the hard one, so that connections held by other
// processes (any user on the machine may open them) cannot leave the agent none for its files.
// Where that fails the limit stays as it was.
void raise_open_file_limit();

}  // namespace platform
