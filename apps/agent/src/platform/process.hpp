#pragma once
// The running process.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

std::uint32_t current_pid();

// The path of the running executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace platform
