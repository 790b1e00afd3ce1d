#pragma once
// Precompiled for every target: the standard library, fmt and nlohmann::json.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

// The paths a test or benchmark target is built with (agent_path_definitions in
// cmake/Helpers.cmake): compiled into one generated file per target rather than written on every
// command line, so that the compiler cache serves a clone of the tree in another folder.
namespace agent_paths {
const char* lookup(std::string_view name);
}  // namespace agent_paths
