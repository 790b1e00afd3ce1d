#include "base/slice_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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

namespace {

int open_work_folder(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the descriptor still names the folder at `path` (a sweep may have taken it between
// the two).
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the folder at `path` when nobody holds it: the descriptor holding it, or -1.
int take_unheld(const std::filesystem::path& path) {
  const int fd = open_work_folder(path);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path)) return fd;
  ::close(fd);
  return -1;
}

bool is_work_folder_name(std::string_view name) {
  return name.starts_with("daemon-") || name.starts_with("agent-");
}

// The slice outputs beside an agent's work folder that it holds links of: the copies a killed run
// meant to remove once its output was written. Only the very file is removed, found by its
// device and inode under the same name, never another output that took the name since.
void remove_claimed_outputs(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.parent_path();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_slice_output_name(name)) continue;
    struct stat claimed {
    }, beside{};
    const std::filesystem::path copy = dir / name;
    if (::lstat(entry.path().c_str(), &claimed) != 0 || !S_ISREG(claimed.st_mode)) continue;
    if (::lstat(copy.c_str(), &beside) != 0 || !S_ISREG(beside.st_mode)) continue;
    if (claimed.st_dev == beside.st_dev && claimed.st_ino == beside.st_ino) ::unlink(copy.c_str());
  }
}

// Held while it is removed, so that no run takes it up meanwhile.
bool remove_if_unheld(const std::filesystem::path& path, std::string_view name) {
  if (!is_work_folder_name(name)) return false;
  const int fd = take_unheld(path);
  if (fd < 0) return false;
  if (name.starts_with("agent-")) remove_claimed_outputs(path);
  std::error_code failed;
  const bool removed = std::filesystem::remove_all(path, failed) > 0 && !failed;
  ::close(fd);
  return removed;
}

}  // namespace

std::expected<HeldFolder, std::string> HeldFolder::make(const std::filesystem::path& dir,
                                                        std::string_view prefix) {
  // Another run's sweep may take a folder between its making and its locking (it looks
  // abandoned then): such a folder is gone by the time the lock is ours, and another is made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(
          fmt::format("cannot make a folder in {}: {}", dir.string(), std::strerror(errno)));
    }
    const int fd = take_unheld(pattern);
    if (fd >= 0) return HeldFolder(pattern, fd);
  }
  return std::unexpected(
      fmt::format("cannot make a folder in {}: each one made was taken away", dir.string()));
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void HeldFolder::remove() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  // The lock goes last: until the folder is gone, nobody else takes it for abandoned.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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
    const std::function<bool(const std::filesystem::path&)>& in_use, std::uint64_t max_bytes) {
  std::vector<std::filesystem::path> removed;
  if (!check_private_dir(dir)) return removed;
  const auto limit = std::chrono::system_clock::to_time_t(cutoff);
  struct Kept {
    struct timespec changed;
    std::uint64_t bytes;
    std::filesystem::path path;
    bool in_use;
  };
  std::vector<Kept> kept;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto path = entry.path();
    const std::string name = path.filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && is_slice_output_name(name)) {
      const bool used = in_use(path);
      if (st.st_mtime >= limit || used) {
        kept.push_back({st.st_mtim, static_cast<std::uint64_t>(st.st_size), path, used});
        total += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      if (std::filesystem::remove(path, ec)) removed.push_back(path);
    } else if (S_ISDIR(st.st_mode) && remove_if_unheld(path, name)) {
      removed.push_back(path);
    }
  }
  if (total <= max_bytes) return removed;
  // Past the size bound the oldest go first, however young; a file in use stays and still counts.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.changed.tv_sec != b.changed.tv_sec ? a.changed.tv_sec < b.changed.tv_sec
                                                : a.changed.tv_nsec < b.changed.tv_nsec;
  });
  for (const auto& file : kept) {
    if (total <= max_bytes) break;
    if (file.in_use) continue;
    if (std::filesystem::remove(file.path, ec)) {
      removed.push_back(file.path);
      total -= file.bytes;
    }
  }
  return removed;
}

std::vector<std::filesystem::path> remove_unheld_work_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  if (!check_private_dir(dir)) return removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto path = entry.path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (remove_if_unheld(path, path.filename().string())) removed.push_back(path);
  }
  return removed;
}

}  // namespace base
