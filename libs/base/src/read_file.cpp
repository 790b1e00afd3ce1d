#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/caller_files.hpp"

namespace base {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kLargestLimit = 1024 * kMiB;

// The error's value is the limit itself, so that its message can say which one was passed.
const std::error_category& file_size_category() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "file size"; }
    std::string message(int value) const override {
      const auto limit = static_cast<std::uint64_t>(value);
      if (limit != 0 && limit % kMiB == 0)
        return "larger than " + std::to_string(limit / kMiB) + " MiB";
      if (limit != 0 && limit % kKiB == 0)
        return "larger than " + std::to_string(limit / kKiB) + " KiB";
      return "larger than " + std::to_string(limit) + " bytes";
    }
    std::error_condition default_error_condition(int) const noexcept override {
      return std::make_error_condition(std::errc::file_too_large);
    }
  };
  static const Category category;
  return category;
}

}  // namespace

std::error_code file_larger_than(std::uint64_t limit) {
  return {static_cast<int>(std::min(limit, kLargestLimit)), file_size_category()};
}

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  if (limit > kLargestLimit) throw std::invalid_argument("read_regular_file: limit above 1 GiB");
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; what is not a regular file is
  // refused by the descriptor's own metadata before anything could wait on a read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder keeps the error a plain read gives it: callers have long told it apart.
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category());
    throw std::system_error(not_a_regular_file());
  }
  // A regular file's reads wait for the disk as they should.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw std::system_error(file_larger_than(limit));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  // One byte past the limit tells a file that grew beyond it from one that ends there.
  while (out.size() <= limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) throw std::system_error(file_larger_than(limit));
  return out;
}

}  // namespace base
