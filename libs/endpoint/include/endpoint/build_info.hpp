#pragma once
// What identifies this program: the compiled-in build identity, the identity of the running
// executable (path and SHA-256, computed once per process), and the user-agent text of every
// outgoing HTTP client.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace endpoint {

inline constexpr std::string_view kAgentVersion = "0.1.38";

struct BuildInfo {
  std::string_view version;
  std::string_view revision;    // 40 lower-case hex characters; zeros when built outside git
  bool dirty;                   // tracked files differed from `revision`; true outside git
  std::uint64_t built_at_unix;  // the commit time of `revision`, so rebuilds are identical
  std::string_view target;

  bool operator==(const BuildInfo&) const = default;
};

struct BinaryInfo {
  std::string path;                   // UTF-8, invalid sequences replaced
  std::optional<std::string> sha256;  // absent when the file cannot be read

  bool operator==(const BinaryInfo&) const = default;
};

BuildInfo build_info();

// Computed on the first call (concurrent first callers wait for the one computation); the same
// value for the life of the process.
const std::optional<BinaryInfo>& binary_info();

// The computation itself, for a given executable path.
BinaryInfo compute_binary_info(const std::filesystem::path& executable);

// "VantrelRevaziAgent/0.1.38 (<revision>; <target>; dirty=true; sha256=<hex or unknown>)"
std::string user_agent(std::string_view product);

// Keys in declaration order, for text written straight out (the `info` report).
nlohmann::ordered_json to_ordered_json(const BuildInfo& info);
nlohmann::ordered_json to_ordered_json(const std::optional<BinaryInfo>& info);
// Value trees (keys in ascending byte order), for RPC results.
nlohmann::json to_value(const BuildInfo& info);
nlohmann::json to_value(const std::optional<BinaryInfo>& info);

// SHA-256 of a file's content as 64 lower-case hex characters, read in 64 KiB chunks; the
// system error when it cannot be opened or read (a folder gives EISDIR). The one file digest of
// the tree.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);
// The same over an open descriptor, read from its start.
std::expected<std::string, std::error_code> sha256_fd_hex(int fd);

}  // namespace endpoint
