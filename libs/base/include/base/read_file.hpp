#pragma once
// Reading a whole file, with the OS error kept: callers tell "does not exist" from "cannot be
// read", which matter differently (a missing salt is made anew; an unreadable one is not).
#include <filesystem>
#include <string>
#include <system_error>

namespace base {

// The file's bytes; throws std::system_error with the OS error (ENOENT when it does not exist,
// EISDIR for a folder).
std::string read_file(const std::filesystem::path& path);

}  // namespace base
