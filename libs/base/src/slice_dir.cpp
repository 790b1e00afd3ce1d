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

std::filesystem::path slice_dir_path() { return system_temp_dir() / "vantrel-slicer"; }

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

}  // namespace base
