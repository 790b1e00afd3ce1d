/*
 * Joins the identity constants linked in at build time with a digest of the running executable,
 * and renders both as JSON and as the user-agent text. The digest path runs from the
 * /proc/self/exe link through compute_binary_info and sha256_file_hex to sha256_fd_hex, which does
 * the reading. Failures on that path become absent values: without the link there is no
 * BinaryInfo, and an executable that cannot be read gives one without a hash.
 */
#include "endpoint/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "base/caller_files.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace endpoint {

// Defined by the unit that the build generates from git (cmake/BuildIdentity.cmake).
namespace identity {
extern const char kRevision[];
extern const bool kDirty;
extern const std::uint64_t kCommittedAtUnix;
extern const char kTarget[];
}  // namespace identity

BuildInfo build_info() {
  return BuildInfo{kAgentVersion, identity::kRevision, identity::kDirty, identity::kCommittedAtUnix,
                   identity::kTarget};
}

std::expected<std::string, std::error_code> sha256_fd_hex(int fd) {
  // Reads errno at the moment it is called, so it must run straight after the failing system call.
  const auto sys = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  // Makes the digest independent of the caller's file offset; a descriptor that cannot seek, such
  // as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return sys();
  base::Sha256 digest;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so nothing is lost by reading
      // again.
      if (errno == EINTR) continue;
      return sys();
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  // Hashes callers' files too (G-code): what is not a regular file fails instead of waiting.
  std::error_code error;
  const int fd = base::open_regular_file(path.c_str(), error);
  if (fd < 0) return std::unexpected(error);
  // Held in a variable so that the descriptor is closed after success and failure alike.
  auto hex = sha256_fd_hex(fd);
  ::close(fd);
  return hex;
}

BinaryInfo compute_binary_info(const std::filesystem::path& executable) {
  auto digest = sha256_file_hex(executable);
  return BinaryInfo{base::utf8_lossy(executable.native()),
                    digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt};
}

const std::optional<BinaryInfo>& binary_info() {
  static const std::optional<BinaryInfo> info = []() -> std::optional<BinaryInfo> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return compute_binary_info(exe);
  }();
  return info;
}

std::string user_agent(std::string_view product) {
  BuildInfo b = build_info();
  const auto& bin = binary_info();
  std::string sha = bin && bin->sha256 ? *bin->sha256 : std::string("unknown");
  return fmt::format("{}/{} ({}; {}; dirty={}; sha256={})", product, b.version, b.revision,
                     b.target, b.dirty ? "true" : "false", sha);
}

nlohmann::ordered_json to_ordered_json(const BuildInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = info.version;
  j["revision"] = info.revision;
  j["dirty"] = info.dirty;
  j["built_at_unix"] = info.built_at_unix;
  j["target"] = info.target;
  return j;
}

nlohmann::ordered_json to_ordered_json(const std::optional<BinaryInfo>& info) {
  if (!info) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = info->path;
  // An absent hash is written as null, so the key is present either way.
  j["sha256"] = info->sha256 ? nlohmann::ordered_json(*info->sha256) : nlohmann::ordered_json();
  return j;
}

nlohmann::json to_value(const BuildInfo& info) {
  // Parsing the text again sorts the keys, because nlohmann::json keeps objects in a std::map:
  // "built_at_unix" then comes before "version".
  return nlohmann::json::parse(to_ordered_json(info).dump());
}

nlohmann::json to_value(const std::optional<BinaryInfo>& info) {
  if (!info) return nullptr;
  return nlohmann::json{
      {"path", info->path},
      {"sha256", info->sha256 ? nlohmann::json(*info->sha256) : nlohmann::json()}};
}

}  // namespace endpoint
