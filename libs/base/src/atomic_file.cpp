#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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
  if (!fs::is_directory(path, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

void create_directories(const fs::path& path, unsigned mode) {
  if (auto ec = try_create_directories(path, mode)) throw system_error("creating " + path.string(), ec);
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

void write_file_atomic_pieces(const fs::path& path,
                              const std::function<std::string_view()>& next_piece,
                              const AtomicWriteOptions& options) {
  fs::path parent = path.parent_path();
  if (options.create_parent && !parent.empty()) {
    try {
      create_directories(parent, 0700);
    } catch (const Error& e) {
      throw Error(options.creating_context + parent.string(), e.cause());
    }
  }
  fs::path temp = unique_temp_path(path, options.temp_extension);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(options.mode));
  if (fd < 0) throw system_error(options.write_context + temp.string());
  try {
    if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
      write_all(fd, piece);
    }
    if (options.durable && ::fsync(fd) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
    if (::close(fd) != 0) {
      fd = -1;
      throw std::system_error(errno, std::generic_category());
    }
    fd = -1;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw_with_context(options.write_context + temp.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    throw system_error(options.rename_context + path.string());
  }
  if (!options.durable) return;
  // Make the rename itself durable; a failure here loses nothing that is not already on disk.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace base
