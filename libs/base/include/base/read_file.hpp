#pragma once
// Reading a whole file, with the OS error kept: callers tell "does not exist" from "cannot be
// read", which matter differently (a missing salt is made anew; an unreadable one is not).
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace base {

// The file's bytes; throws std::system_error with the OS error (ENOENT when it does not exist,
// EISDIR for a folder).
std::string read_file(const std::filesystem::path& path);

// The agent's own files are read through this one: a FIFO put in the data folder would hold the
// reader for ever and a link to /dev/zero would fill the memory. Only a regular file (by the open
// descriptor's own metadata, opened without waiting) of at most `limit` bytes is read; a file
// that grows past `limit` while it is read is refused as well. Throws std::system_error holding
// the error alone, as read_file does (the caller names the path): the OS error (EISDIR for a
// folder, as read_file), not_a_regular_file() for a FIFO, a device or a socket, or
// file_larger_than(limit). `limit` is at most 1 GiB.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// The error of a file larger than `limit` bytes; its message is "larger than 4 MiB" (KiB or
// bytes when the limit is not a whole number of MiB) and it compares equal to
// std::errc::file_too_large.
std::error_code file_larger_than(std::uint64_t limit);

}  // namespace base
