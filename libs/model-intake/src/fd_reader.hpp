#pragma once
// File descriptors: read through a fixed buffer, written whole, closed at the end of a scope.
// Interrupted calls are repeated.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "base/caller_files.hpp"

namespace model_intake {

class FdReader {
 public:
  explicit FdReader(int fd, size_t buffer = 8192) : fd_(fd), buf_(buffer) {}

  // Up to `n` bytes; 0 at the end of the file.
  std::expected<size_t, std::error_code> read_some(char* out, size_t n) {
    if (pos_ == len_) {
      if (n >= buf_.size()) return raw_read(out, n);
      auto r = raw_read(buf_.data(), buf_.size());
      if (!r) return r;
      pos_ = 0;
      len_ = *r;
      if (len_ == 0) return 0;
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Exactly `n` bytes, or the number read before the end of the file.
  std::expected<size_t, std::error_code> read_full(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = read_some(out + got, n - got);
      if (!r) return r;
      if (*r == 0) break;
      got += *r;
    }
    return got;
  }

  // One byte, or -1 at the end of the file.
  std::expected<int, std::error_code> get() {
    if (pos_ == len_) {
      auto r = raw_read(buf_.data(), buf_.size());
      if (!r) return std::unexpected(r.error());
      pos_ = 0;
      len_ = *r;
      if (len_ == 0) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  // Drops what the buffer holds and moves to `offset`.
  std::expected<void, std::error_code> seek(off_t offset) {
    pos_ = len_ = 0;
    if (::lseek(fd_, offset, SEEK_SET) < 0) return std::unexpected(errno_code());
    return {};
  }

 private:
  static std::error_code errno_code() { return {errno, std::generic_category()}; }
  std::expected<size_t, std::error_code> raw_read(char* out, size_t n) {
    for (;;) {
      const ssize_t r = ::read(fd_, out, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return std::unexpected(errno_code());
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Writes all of `n` bytes, repeating interrupted and short writes.
inline std::expected<void, std::error_code> write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Closes a descriptor at the end of a scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading; anything but a regular file is refused before a read could wait for
// ever (base/caller_files.hpp).
inline UniqueFd open_regular_file(const char* path, std::error_code& error) {
  return UniqueFd(base::open_regular_file(path, error));
}

}  // namespace model_intake
