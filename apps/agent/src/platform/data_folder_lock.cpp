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

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/read_file.hpp"

namespace platform {
namespace {

// The holder's own record of its process id, for when the kernel's list does not name it (a
// holder in a PID namespace this process cannot see into). Whatever sits at the name is read only
// if it is a small regular file: a FIFO put there must not hold the refused start.
std::optional<std::int64_t> written_pid(const std::filesystem::path& file) {
  std::string text;
  try {
    text = base::read_regular_file(file, 32);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::int64_t pid = 0;
  const char* begin = text.data();
  const char* stop = begin + text.size();
  const auto [end, ec] = std::from_chars(begin, stop, pid);
  if (ec != std::errc() || pid <= 0 || (end != stop && *end != '\n')) return std::nullopt;
  return pid;
}

void write_pid(int folder_fd, const std::filesystem::path& file) {
  const std::string text = fmt::format("{}\n", ::getpid());
  bool written = false;
  try {
    // Through a new file renamed over the name, so that whatever was put there (another file, a
    // FIFO) is replaced rather than written into.
    base::write_file_atomic_pieces_at(folder_fd, file, [&]() -> std::string_view {
      if (written) return {};
      written = true;
      return text;
    });
  } catch (const std::exception&) {
    // Only a help to whoever is refused: a failure to write it changes nothing of the lock.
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
  // The lock is held on the folder itself, not on a file in it: a file can be removed, renamed
  // over or replaced by a FIFO while its holder runs, and a second process would then lock the
  // new one; the folder the second one opens by the same name is the one the first holds.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::system_error("opening " + folder.string());
  const auto file = folder / kDataFolderLockName;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      throw base::system_error("locking " + folder.string(), error);
    }
    std::optional<std::int64_t> holder = flock_holder(fd);
    ::close(fd);
    if (!holder) holder = written_pid(file);
    throw base::Error(fmt::format("the data folder {} is in use by another agent (process id {})",
                                  folder.string(),
                                  holder ? std::to_string(*holder) : std::string("unknown")));
  }
  write_pid(fd, file);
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
