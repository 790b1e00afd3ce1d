#include "base/caller_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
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

std::optional<std::string> path_length_refusal(std::string_view path) {
  if (path.size() >= PATH_MAX) return "is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
  for (std::size_t begin = 0; begin < path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (end - begin > NAME_MAX) {
      return "has a name longer than " + std::to_string(NAME_MAX) + " bytes";
    }
    begin = end + 1;
  }
  return std::nullopt;
}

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
  if (!S_ISREG(st.st_mode) || on_pseudo_file_system(fd)) {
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

using Identity = OwnFiles::Identity;

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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

// A mountinfo field with the kernel's octal escapes ("\040" for a space) undone.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at, char high) {
      return at < text.size() && text[at] >= '0' && text[at] <= high;
    };
    if (text[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One overlay mount: where it is seen and the folders it is made of.
struct Overlay {
  fs::path mount_point;
  std::vector<fs::path> layers;  // lower, data and upper folders, as the kernel shows them
};

// The layer folders of an overlay's super options: "lowerdir=/a:/b,upperdir=/u,workdir=/w", or
// one "lowerdir+=" / "datadir+=" option per layer on newer kernels. A ':' or ',' inside a name
// comes escaped.
std::vector<fs::path> overlay_layers(std::string_view options) {
  std::vector<fs::path> layers;
  const auto add_list = [&](std::string_view list, bool split_colons) {
    std::string current;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == '\\' && i + 1 < list.size() && (list[i + 1] == ':' || list[i + 1] == '\\')) {
        current += list[++i];
      } else if (split_colons && list[i] == ':') {
        if (!current.empty()) layers.emplace_back(unescape_octal(current));
        current.clear();
      } else {
        current += list[i];
      }
    }
    if (!current.empty()) layers.emplace_back(unescape_octal(current));
  };
  std::size_t from = 0;
  while (from <= options.size()) {
    std::size_t comma = options.find(',', from);
    if (comma == std::string_view::npos) comma = options.size();
    const std::string_view option = options.substr(from, comma - from);
    for (const std::string_view key : {"lowerdir=", "upperdir=", "lowerdir+=", "datadir+="}) {
      if (option.starts_with(key)) {
        add_list(option.substr(key.size()), key == "lowerdir=");
        break;
      }
    }
    from = comma + 1;
  }
  return layers;
}

// The overlay mounts this process sees.
std::vector<Overlay> overlay_mounts() {
  std::vector<Overlay> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> <super>"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, mount_point;
    if (!(head >> id >> parent >> dev >> root >> mount_point)) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, super;
    if (!(tail >> type >> source >> super)) continue;
    if (type != "overlay") continue;
    out.push_back({unescape_octal(mount_point), overlay_layers(super)});
  }
  return out;
}

fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? fs::path() : out;
}

// The folders an overlay makes another view of `folder` (canonical), and those behind it.
std::vector<fs::path> related_folders(const fs::path& folder) {
  std::vector<fs::path> known{folder};
  const std::vector<Overlay> overlays = overlay_mounts();
  if (overlays.empty()) return known;
  const auto add = [&](const fs::path& candidate) {
    const fs::path resolved = canonical_or_empty(candidate);
    if (resolved.empty()) return false;
    for (const auto& k : known) {
      if (k == resolved) return false;
    }
    known.push_back(resolved);
    return true;
  };
  // An overlay of an overlay relates through each in turn; each round adds a folder or ends.
  for (std::size_t round = 0; round < 8; ++round) {
    bool grew = false;
    for (const auto& overlay : overlays) {
      const fs::path seen_at = canonical_or_empty(overlay.mount_point);
      if (seen_at.empty()) continue;
      const std::vector<fs::path> current = known;
      for (const auto& layer_name : overlay.layers) {
        const fs::path layer = canonical_or_empty(layer_name);
        if (layer.empty()) continue;
        for (const auto& k : current) {
          if (lies_within(k, layer)) {
            grew |= add(seen_at / k.lexically_relative(layer));
          } else if (lies_within(layer, k)) {
            grew |= add(seen_at);
          }
          // Writing into a layer writes behind the overlay's back what it shows.
          if (lies_within(k, seen_at)) grew |= add(layer / k.lexically_relative(seen_at));
        }
      }
    }
    if (!grew) break;
  }
  return known;
}

}  // namespace

bool on_pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case NSFS_MAGIC:
    case BINFMTFS_MAGIC:
    case ANON_INODE_FS_MAGIC: return true;
    default: return false;
  }
}

OwnFiles OwnFiles::learn(const fs::path& folder, const std::atomic<bool>* stop) {
  OwnFiles out;
  const fs::path root = canonical_or_empty(folder);
  if (root.empty()) return out;
  out.roots_ = related_folders(root);
  std::size_t since_check = 0;
  const auto check_stop = [&] {
    if (stop && ++since_check % 256 == 0 && stop->load(std::memory_order_relaxed)) {
      throw OwnFilesStopped();
    }
  };
  if (stop && stop->load(std::memory_order_relaxed)) throw OwnFilesStopped();
  // Depth first, each folder opened below the one that listed it: no path is ever built, so a
  // tree deeper than the longest path the system takes is walked all the same. One descriptor
  // per level, up to kMaxDepth levels.
  constexpr std::size_t kMaxDepth = 512;
  std::vector<DIR*> open;
  struct CloseAll {
    std::vector<DIR*>& dirs;
    ~CloseAll() {
      for (DIR* d : dirs) ::closedir(d);
    }
  } close_all{open};
  // A folder that vanished or cannot be read since it was listed is passed over: the rest of the
  // walk still counts.
  const auto open_below = [](int parent, const char* name) -> DIR* {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
  };
  for (const auto& top : out.roots_) {
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.files_.insert(identity_of(st));
      continue;
    }
    if (!out.folders_.insert(identity_of(st)).second) continue;
    if (DIR* dir = open_below(AT_FDCWD, top.c_str())) open.push_back(dir);
    while (!open.empty()) {
      DIR* dir = open.back();
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        ::closedir(dir);
        open.pop_back();
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      check_stop();
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        out.files_.insert(identity_of(st));
        continue;
      }
      // A folder met twice (a bind mount of a folder above it inside) is walked once.
      if (!out.folders_.insert(identity_of(st)).second || open.size() >= kMaxDepth) continue;
      if (DIR* below = open_below(::dirfd(dir), entry->d_name)) open.push_back(below);
    }
  }
  return out;
}

bool OwnFiles::holds(int fd) const {
  struct stat file {};
  // A descriptor that cannot be looked at cannot be cleared either.
  if (::fstat(fd, &file) != 0) return true;
  if (roots_.empty()) return false;
  // The kernel's name settles the plain case at once; it never clears a file, since another
  // mount point of the folder, or another name of the file, reaches it too.
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec) {
    for (const auto& root : roots_) {
      if (lies_within(opened, root)) return true;
    }
  }
  if (S_ISDIR(file.st_mode)) {
    // A folder lies within when it, or a folder above it, is one of the folders learned: ".."
    // leads out of a mount of a subfolder, so those are gathered too.
    for (const Identity& id : folder_and_ancestors(fd)) {
      if (folders_.contains(id)) return true;
    }
    return false;
  }
  return files_.contains(identity_of(file));
}

bool is_file_within(int fd, const fs::path& folder) { return OwnFiles::learn(folder).holds(fd); }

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
