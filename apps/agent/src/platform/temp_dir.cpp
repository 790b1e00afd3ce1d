#include "platform/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"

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

}  // namespace

std::filesystem::path user_temp_dir() {
  auto dir = temp_root() / ("vantrel-calibration-gcodes-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("creating", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) fail("checking", dir, errno);
  // A link, a file, another user's folder or one others may enter is someone else's to keep.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    throw base::Error("refusing temporary folder " + dir.string() +
                      ": not a private folder of this user");
  }
  return dir;
}

TempFolder TempFolder::create() {
  std::string pattern = (user_temp_dir() / "submit-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("creating", pattern, errno);
  return TempFolder(pattern);
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::filesystem::path TempFolder::write_new_file(std::string_view name,
                                                 std::string_view bytes) const {
  auto file = path_ / std::string(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("creating", file, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("writing", file, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("writing", file, errno);
  return file;
}

}  // namespace platform
