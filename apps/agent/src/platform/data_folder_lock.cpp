#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace platform {
namespace {

// The holder's own record of its process id, for when the kernel's list does not name it (a
// holder in a PID namespace this process cannot see into).
std::optional<std::int64_t> written_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != buffer + n && *end != '\n')) return std::nullopt;
  return pid;
}

void write_pid(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  // Only a help to whoever is refused: a failure to write it changes nothing of the lock.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  }
}

}  // namespace

std::optional<std::int64_t> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 21366 fe:00:10953671 0 EOF": the device's major and minor in
  // hexadecimal, the inode in decimal.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, id;
    fields >> number >> kind;
    // A lock that waits is listed after "->"; it holds nothing.
    if (kind == "->" || kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> id;
    if (access != "WRITE" || id != file) continue;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec == std::errc() && end == pid.data() + pid.size() && value > 0) return value;
  }
  return std::nullopt;
}

DataFolderLock DataFolderLock::take(const std::filesystem::path& folder) {
  const auto file = folder / kDataFolderLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::system_error("opening " + file.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      throw base::system_error("locking " + file.string(), error);
    }
    std::optional<std::int64_t> holder = flock_holder(fd);
    if (!holder) holder = written_pid(fd);
    ::close(fd);
    throw base::Error(fmt::format("the data folder {} is in use by another agent (process id {})",
                                  folder.string(),
                                  holder ? std::to_string(*holder) : std::string("unknown")));
  }
  write_pid(fd);
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
