#include "base/caller_files.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

const std::error_category& file_type_category() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "file type"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  static const Category category;
  return category;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// The system reads a path only up to a NUL, which would make it another file's name.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// A path as an error text shows it: a NUL would end the text there, so it is written "\0".
std::string shown(std::string path) {
  for (auto at = path.find('\0'); at != std::string::npos; at = path.find('\0', at + 2)) {
    path.replace(at, 1, "\\0");
  }
  return path;
}

}  // namespace

std::error_code not_a_regular_file() { return {1, file_type_category()}; }

int open_regular_file(const char* path, std::error_code& error) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; what is not a regular
  // file is then refused before any read could wait.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = last_error();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_a_regular_file();
    ::close(fd);
    return -1;
  }
  // A regular file's reads wait for the disk as they should, not fail with EAGAIN where a
  // file system honours the flag (a mandatory lock).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  error.clear();
  return fd;
}

CallerFileError::CallerFileError(std::string path, std::error_code code)
    : path_(std::move(path)), code_(code), text_(shown(excerpt(path_)) + ": " + code_.message()) {}

CallerFile CallerFile::open(const fs::path& path) {
  std::error_code error;
  if (holds_nul(path))
    throw CallerFileError(path.string(), std::make_error_code(std::errc::invalid_argument));
  const int fd = open_regular_file(path.c_str(), error);
  if (fd < 0) throw CallerFileError(path.string(), error);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    ::close(fd);
    throw CallerFileError(path.string(), error);
  }
  return CallerFile(fd, path.string(), static_cast<std::uint64_t>(st.st_size));
}

CallerFile::CallerFile(CallerFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

CallerFile& CallerFile::operator=(CallerFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

CallerFile::~CallerFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string CallerFile::read_at(std::uint64_t offset, std::size_t n) const {
  std::string out;
  // The size at opening only sizes the buffer: a file that grew is read on to its end.
  const std::uint64_t expected = size_ > offset ? size_ - offset : 0;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, n)));
  char buffer[64 * 1024];
  while (out.size() < n) {
    const std::size_t want = std::min(sizeof buffer, n - out.size());
    const ssize_t got = ::pread(fd_, buffer, want, static_cast<off_t>(offset + out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw CallerFileError(path_, last_error());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string CallerFile::read_tail(std::size_t n) const {
  const std::uint64_t from = size_ > n ? size_ - n : 0;
  return read_at(from, n);
}

namespace {

// What a file is, whatever name or mount point reaches it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.dev) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.ino));
  }
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The folder open at `fd` and each folder above it, walked through "..": a bind mount reaches
// the same folders under other names, so only what they are can be compared. Stops at the root
// (whose ".." is itself) or where a folder cannot be looked at.
std::vector<Identity> folder_and_ancestors(int fd) {
  std::vector<Identity> chain;
  int at = ::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The depth of a path the system can name at all.
  for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(at, &st) != 0) break;
    if (!chain.empty() && chain.back() == identity_of(st)) break;
    chain.push_back(identity_of(st));
    const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = up;
  }
  if (at >= 0) ::close(at);
  return chain;
}

// Calls `seen` with the identity of `root` and of every entry below it, links not followed,
// until it answers true. A folder met twice (a bind mount of a folder above it inside) is not
// walked again.
bool any_entry_below(const fs::path& root, const std::function<bool(const Identity&, bool)>& seen) {
  std::unordered_set<Identity, IdentityHash> folders;
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0) return false;
  folders.insert(identity_of(top));
  if (seen(identity_of(top), true)) return true;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    const bool folder = S_ISDIR(entry.st_mode);
    if (folder && !folders.insert(identity_of(entry)).second) {
      it.disable_recursion_pending();
      continue;
    }
    if (seen(identity_of(entry), folder)) return true;
  }
  return false;
}

}  // namespace

bool is_file_within(int fd, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  struct stat file {};
  // A descriptor that cannot be looked at cannot be cleared either.
  if (::fstat(fd, &file) != 0) return true;
  struct stat top {};
  if (::stat(root.c_str(), &top) != 0) return false;
  // The kernel's name settles the plain case at once; it never clears a file, since another
  // mount point of the folder, or another name of the file, reaches it too.
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && lies_within(opened, root)) return true;
  if (S_ISDIR(file.st_mode)) {
    // A folder lies within when it, or a folder above it, is the folder or one of its
    // subfolders: ".." leads out of a mount of a subfolder, so those are gathered too.
    const std::vector<Identity> chain = folder_and_ancestors(fd);
    const auto in_chain = [&](const Identity& id) {
      return std::find(chain.begin(), chain.end(), id) != chain.end();
    };
    if (in_chain(identity_of(top))) return true;
    return any_entry_below(
        root, [&](const Identity& id, bool is_folder) { return is_folder && in_chain(id); });
  }
  // Any other file is one of the folder's when one of the entries below it is that file.
  const Identity wanted = identity_of(file);
  return any_entry_below(root, [&](const Identity& id, bool) { return id == wanted; });
}

std::error_code place_open_file(int fd, const fs::path& dest) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return {errno, std::generic_category()};
  off_t offset = 0;
  int error = 0;
  for (;;) {
    const ssize_t sent = ::sendfile(out, fd, &offset, 1 << 30);
    if (sent > 0 || (sent < 0 && errno == EINTR)) continue;
    if (sent < 0) error = errno;
    break;
  }
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0) return {};
  ::unlink(dest.c_str());
  return {error, std::generic_category()};
}

std::string read_caller_file(const fs::path& path) { return CallerFile::open(path).read_all(); }

bool lies_within(const fs::path& canonical_inner, const fs::path& canonical_outer) {
  auto inner = canonical_inner.begin();
  for (const auto& part : canonical_outer) {
    // A trailing separator of the outer path adds an empty last component.
    if (part.empty()) continue;
    if (inner == canonical_inner.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

fs::path canonical_folder(const fs::path& folder) {
  std::error_code ec;
  if (holds_nul(folder)) ec = std::make_error_code(std::errc::invalid_argument);
  fs::path out = ec ? fs::path() : fs::canonical(folder, ec);
  if (ec) throw base::Error("resolving " + shown(folder.string()) + ": " + ec.message());
  return out;
}

ResolvedDestination resolve_destination(const fs::path& destination) {
  if (holds_nul(destination)) {
    throw base::Error("resolving " + shown(destination.string()) + ": " +
                      std::make_error_code(std::errc::invalid_argument).message());
  }
  ResolvedDestination out;
  out.parent = canonical_folder(destination.parent_path());
  std::error_code ec;
  auto status = fs::symlink_status(destination, ec);
  if (ec || !fs::exists(status)) return out;
  // A link is followed as far as it leads: a dangling one still names where a write would go.
  fs::path at = out.parent / destination.filename();
  for (int hops = 0; fs::is_symlink(status); ++hops) {
    fs::path target = fs::read_symlink(at, ec);
    if (!ec && hops == 40) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (ec) throw base::Error("resolving " + destination.string() + ": " + ec.message());
    at = target.is_absolute() ? target : at.parent_path() / target;
    status = fs::symlink_status(at, ec);
    if (ec) break;  // the end of a dangling link
  }
  fs::path resolved = fs::weakly_canonical(at, ec);
  if (ec) throw base::Error("resolving " + destination.string() + ": " + ec.message());
  out.existing = std::move(resolved);
  return out;
}

}  // namespace base
