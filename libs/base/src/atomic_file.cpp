#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/error.hpp"
#include "base/random.hpp"

namespace base {
namespace fs = std::filesystem;

namespace {

std::string unique_part() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t salt[4];
  random_bytes(salt);
  return fmt::format("{}-{}-{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed),
                     to_hex(salt));
}

void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

fs::path unique_temp_path(const fs::path& path, std::string_view temp_extension) {
  fs::path out = path;
  std::string name = path.stem().string();
  if (name.empty()) name = path.filename().string();
  out.replace_filename(name + "." + unique_part() + "." + std::string(temp_extension));
  return out;
}

namespace {

bool all_of(std::string_view s, bool (*accept)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!accept(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// "<pid>-<n>-<8 hex>" as unique_part makes it: the pid.
std::optional<long> unique_part_pid(std::string_view part) {
  const auto first = part.find('-');
  const auto second = first == std::string_view::npos ? first : part.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid = part.substr(0, first);
  const std::string_view n = part.substr(first + 1, second - first - 1);
  const std::string_view salt = part.substr(second + 1);
  if (!all_of(pid, is_digit) || pid.size() > 9 || pid.front() == '0' || !all_of(n, is_digit) ||
      salt.size() != 8 || !all_of(salt, is_lower_hex)) {
    return std::nullopt;
  }
  return std::stol(std::string(pid));
}

}  // namespace

std::optional<long> atomic_temp_writer(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() <= kTmp.size() || name.substr(name.size() - kTmp.size()) != kTmp) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(0, name.size() - kTmp.size());
  // The extension is "tmp" or one word before ".tmp": try the unique part in both places.
  for (int words = 0; words < 2; ++words) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (auto pid = unique_part_pid(rest.substr(dot + 1))) return pid;
    if (!all_of(rest.substr(dot + 1), is_lower)) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  return std::nullopt;
}

std::error_code try_create_directories(const fs::path& path, unsigned mode) noexcept {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  try {
    fs::path current;
    for (const auto& part : path) {
      current /= part;
      if (current == current.root_path() || part.empty()) continue;
      if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return std::error_code(errno, std::generic_category());
      }
    }
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  if (!fs::is_directory(path, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

void create_directories(const fs::path& path, unsigned mode) {
  if (auto ec = try_create_directories(path, mode))
    throw system_error("creating " + path.string(), ec);
}

void write_file_atomic(const fs::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  bool given = false;
  write_file_atomic_pieces(
      path,
      [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return bytes;
      },
      options);
}

namespace {

// Moves `temp` over `target` (both in `folder_fd`), or beside an existing target when `replace`
// is false: the file systems that cannot rename without replacing still link without it.
int rename_into(int folder_fd, const fs::path& temp, const fs::path& target, bool replace) {
  if (replace) return ::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str());
  if (::renameat2(folder_fd, temp.c_str(), folder_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(folder_fd, temp.c_str(), folder_fd, target.c_str(), 0) != 0) return -1;
  ::unlinkat(folder_fd, temp.c_str(), 0);
  return 0;
}

// The file's whole content in `fd`, with its mode whatever the umask, and on the disk when the
// write is durable; throws what failed.
void fill(int fd, const std::function<void(int fd)>& write, const AtomicWriteOptions& options) {
  if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  write(fd);
  if (options.durable && ::fsync(fd) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

// The write into a held folder through a nameless file: named once whole, then renamed over the
// target (or, when the target must not be replaced, named as the target itself). False when the
// file system makes no nameless file: the caller then writes through a named temporary.
bool write_nameless(int folder_fd, const fs::path& target, const fs::path& shown,
                    const std::function<void(int fd)>& write, const AtomicWriteOptions& options) {
  int fd = open_nameless_at(folder_fd, options.mode);
  if (fd < 0) return false;
  const fs::path temp = unique_temp_path(target, options.temp_extension);
  const fs::path shown_temp = shown.parent_path() / temp.filename();
  try {
    fill(fd, write, options);
  } catch (...) {
    ::close(fd);
    throw_with_context(options.write_context + shown_temp.string());
  }
  if (!options.replace) {
    const int named = name_nameless_at(fd, folder_fd, target.c_str());
    const int error = errno;
    ::close(fd);
    if (named != 0) throw system_error(options.rename_context + shown.string(), error);
    return true;
  }
  if (name_nameless_at(fd, folder_fd, temp.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    throw system_error(options.write_context + shown_temp.string(), error);
  }
  const int closed = ::close(fd);
  const int close_error = errno;
  if (closed != 0) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    throw system_error(options.write_context + shown_temp.string(), close_error);
  }
  if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    throw system_error(options.rename_context + shown.string(), error);
  }
  return true;
}

// The write of both forms: `target` is a name in `folder_fd` (or a path, for AT_FDCWD); `shown`
// is what the error texts name as the target.
void write_through(int folder_fd, const fs::path& target, const fs::path& shown,
                   const std::function<void(int fd)>& write, const AtomicWriteOptions& options) {
  const fs::path temp = unique_temp_path(target, options.temp_extension);
  const fs::path shown_temp = shown.parent_path() / temp.filename();
  int fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(options.mode));
  if (fd < 0) throw system_error(options.write_context + shown_temp.string());
  try {
    fill(fd, write, options);
    if (::close(fd) != 0) {
      fd = -1;
      throw std::system_error(errno, std::generic_category());
    }
    fd = -1;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder_fd, temp.c_str(), 0);
    throw_with_context(options.write_context + shown_temp.string());
  }
  if (rename_into(folder_fd, temp, target, options.replace) != 0) {
    const int error = errno;
    // A name that must not be replaced leaves nothing of the write behind, nor does a writer
    // that keeps no temporary files.
    if (!options.replace || !options.keep_temp_on_failed_rename) {
      ::unlinkat(folder_fd, temp.c_str(), 0);
    }
    throw system_error(options.rename_context + shown.string(), error);
  }
}

// Writes what `next_piece` answers, in order, up to its empty piece.
std::function<void(int fd)> piece_writer(const std::function<std::string_view()>& next_piece) {
  return [&next_piece](int fd) {
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
      write_all(fd, piece);
    }
  };
}

}  // namespace

void write_file_atomic_pieces(const fs::path& path,
                              const std::function<std::string_view()>& next_piece,
                              const AtomicWriteOptions& options) {
  write_file_atomic_from(path, piece_writer(next_piece), options);
}

void write_file_atomic_from(const fs::path& path, const std::function<void(int fd)>& write,
                            const AtomicWriteOptions& options) {
  fs::path parent = path.parent_path();
  if (options.create_parent && !parent.empty()) {
    try {
      create_directories(parent, 0700);
    } catch (const Error& e) {
      throw Error(options.creating_context + parent.string(), e.cause());
    }
  }
  write_through(AT_FDCWD, path, path, write, options);
  if (!options.durable) return;
  // Make the rename itself durable; a failure here loses nothing that is not already on disk.
  sync_folder(parent.empty() ? fs::path(".") : parent);
}

std::error_code sync_folder(const fs::path& folder) noexcept {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fsync(dir) != 0) ec = {errno, std::generic_category()};
  ::close(dir);
  return ec;
}

void write_file_atomic_pieces_at(int folder_fd, const fs::path& path,
                                 const std::function<std::string_view()>& next_piece,
                                 const AtomicWriteOptions& options) {
  if (!write_nameless(folder_fd, path.filename(), path, piece_writer(next_piece), options)) {
    write_through(folder_fd, path.filename(), path, piece_writer(next_piece), options);
  }
  if (options.durable) ::fsync(folder_fd);
}

int open_nameless_at(int folder_fd, unsigned mode) noexcept {
  return ::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
}

int name_nameless_at(int fd, int folder_fd, const char* name) noexcept {
  // The descriptor's own link in /proc names the file without the privilege AT_EMPTY_PATH needs.
  char held[64];
  std::snprintf(held, sizeof held, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, held, folder_fd, name, AT_SYMLINK_FOLLOW);
}

}  // namespace base
