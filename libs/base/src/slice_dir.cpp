#include "base/slice_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::filesystem::path system_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') return std::filesystem::path(env);
  return "/tmp";
}

std::filesystem::path slice_dir_path() {
  return system_temp_dir() / fmt::format("vantrel-slicer-{}", ::geteuid());
}

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(fmt::format("{} is a symbolic link", dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("{} is open to other users (mode {:o})", dir.string(), st.st_mode & 0777));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> ensure_slice_dir() {
  auto dir = slice_dir_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("creating {}: {}", dir.string(), std::strerror(errno)));
  }
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<int, std::string> create_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("creating {}: {}", path.string(), std::strerror(errno)));
  }
  return fd;
}

bool is_slice_output_name(std::string_view name) {
  if (!name.starts_with("job-")) return false;
  name.remove_prefix(4);
  if (name.ends_with(".send.gcode"))
    name.remove_suffix(11);
  else if (name.ends_with(".gcode"))
    name.remove_suffix(6);
  else
    return false;
  if (name.size() != 26) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::vector<std::filesystem::path> sweep_slice_dir(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff,
    const std::function<bool(const std::filesystem::path&)>& in_use) {
  std::vector<std::filesystem::path> removed;
  if (!check_private_dir(dir)) return removed;
  const auto limit = std::chrono::system_clock::to_time_t(cutoff);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto path = entry.path();
    const std::string name = path.filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_mtime >= limit) continue;
    if (S_ISREG(st.st_mode) && is_slice_output_name(name)) {
      if (in_use(path)) continue;
      if (std::filesystem::remove(path, ec)) removed.push_back(path);
    } else if (S_ISDIR(st.st_mode) && (name.starts_with("daemon-") || name.starts_with("agent-"))) {
      if (std::filesystem::remove_all(path, ec) > 0 && !ec) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace base
