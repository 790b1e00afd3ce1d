#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace platform {
namespace {

std::filesystem::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw base::system_error(what + " " + path.string(), err);
}

constexpr std::string_view kFolderPrefix = "submit-";

// mkdtemp's six letters after the prefix.
bool is_folder_name(std::string_view name) {
  if (name.size() != kFolderPrefix.size() + 6 || !name.starts_with(kFolderPrefix)) return false;
  for (char c : name.substr(kFolderPrefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Whether the descriptor still names the folder at `path` (a remover may have taken it between
// the two).
bool same_folder(int fd, const std::filesystem::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int open_folder(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::filesystem::path user_temp_dir_path() {
  return temp_root() / ("vantrel-calibration-gcodes-" + std::to_string(::getuid()));
}

namespace {
// A link, a file, another user's folder or one others may enter is someone else's to keep.
bool is_private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}
}  // namespace

std::filesystem::path user_temp_dir() {
  auto dir = user_temp_dir_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("creating", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) fail("checking", dir, errno);
  if (!is_private_folder(st)) {
    throw base::Error("refusing temporary folder " + dir.string() +
                      ": not a private folder of this user");
  }
  return dir;
}

TempFolder TempFolder::create() {
  const auto dir = user_temp_dir();
  // Another process's start-up may take a folder between its making and its locking (it looks
  // abandoned then): such a folder is gone by the time the lock is ours, and another is made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string pattern = (dir / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("creating", pattern, errno);
    const int fd = open_folder(pattern);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      fail("opening", pattern, errno);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_folder(fd, pattern)) {
      return TempFolder(pattern, fd);
    }
    ::close(fd);
  }
  throw base::Error("creating a folder in " + dir.string() + ": each one made was taken away");
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  // The lock goes last: until the folder is gone, nobody else takes it for abandoned.
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::size_t remove_abandoned_folders(const std::filesystem::path& temp_dir) {
  std::size_t removed = 0;
  // In a folder others can change, what is removed could be swapped for something else.
  struct stat st {};
  if (::lstat(temp_dir.c_str(), &st) != 0 || !is_private_folder(st)) return removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto path = it->path();
    if (!is_folder_name(path.filename().string())) continue;
    const int fd = open_folder(path);  // a link or a file is not opened
    if (fd < 0) continue;
    // A live handle holds the lock; a folder taken here is held until it is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_folder(fd, path)) {
      std::error_code failed;
      std::filesystem::remove_all(path, failed);
      if (!failed) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::filesystem::path TempFolder::write_new_file(std::string_view name,
                                                 std::string_view bytes) const {
  auto file = path_ / std::string(name);
  // The name is the caller's: its texts quote it as every caller value is quoted.
  const auto quoted = path_ / base::excerpt(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("creating", quoted, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("writing", quoted, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("writing", quoted, errno);
  return file;
}

}  // namespace platform
