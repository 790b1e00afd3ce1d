#pragma once
// Paths that come from outside the agent: RPC parameters, attachments, anything a caller names.
//
// A file to read may be anything: a FIFO whose open or first read never returns, /dev/zero, a
// folder. It is opened without waiting and must be a regular file by the open descriptor's own
// metadata (and not a pseudo file system's, which calls its files regular), so nothing can be
// swapped in between a check and the open. Its reads may still take
// the disk's time: callers run them on the blocking pool, never on an I/O thread.
//
// A destination a caller names must not land in one of the agent's own folders: its folder is
// held open and judged by what it is (caller_destination.hpp); its parent is also resolved with
// links, and so is the file itself when it exists (a writer that opens the name follows a link
// there).
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace base {

// The error of a path that names a FIFO, a device, a socket or a folder where a file was
// expected; its message is "not a regular file".
std::error_code not_a_regular_file();

// Why the system could not take `path` by its length, or none: a name between slashes past
// NAME_MAX (255) bytes, or the whole past PATH_MAX - 1 (4,095) bytes, the most a call reads. The
// text is the predicate of a sentence whose subject names the path: "has a name longer than 255
// bytes", "is longer than 4095 bytes". The file system a path reaches may allow less (see
// CallerDestination::open); none allows more.
std::optional<std::string> path_length_refusal(std::string_view path);

// Opens `path` read-only without waiting and keeps it only when it is a regular file. Returns
// the descriptor, or -1 with `error` set (the system's error, or not_a_regular_file()).
int open_regular_file(const char* path, std::error_code& error);

// Why a caller's file cannot be read. what() is the path once and the reason:
// "/x/a.gcode: No such file or directory", "/tmp/fifo: not a regular file".
class CallerFileError : public std::exception {
 public:
  CallerFileError(std::string path, std::error_code code);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& path() const noexcept { return path_; }
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::string path_;
  std::error_code code_;
  std::string text_;
};

// An open regular file that a caller named; closed with the object. Reads throw
// CallerFileError and block: run them on the blocking pool.
class CallerFile {
 public:
  // Throws CallerFileError.
  static CallerFile open(const std::filesystem::path& path);

  CallerFile(CallerFile&& other) noexcept;
  CallerFile& operator=(CallerFile&& other) noexcept;
  CallerFile(const CallerFile&) = delete;
  CallerFile& operator=(const CallerFile&) = delete;
  ~CallerFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }

  // Up to `n` bytes from `offset`; fewer only at the end of the file.
  std::string read_at(std::uint64_t offset, std::size_t n) const;
  // The first `n` bytes (the whole file when it is shorter).
  std::string read_head(std::size_t n) const { return read_at(0, n); }
  // The last `n` bytes of the size at opening (the whole file when it is shorter).
  std::string read_tail(std::size_t n) const;
  // The whole file.
  std::string read_all() const { return read_at(0, std::numeric_limits<std::size_t>::max()); }

 private:
  CallerFile(int fd, std::string path, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

// Whether the descriptor's file lives on a pseudo file system (procfs, sysfs, debugfs and the
// like, by fstatfs): such files call themselves regular and of size 0, yet hold the process's
// environment or the kernel's state. open_regular_file refuses them as not_a_regular_file().
bool on_pseudo_file_system(int fd);

// Thrown by OwnFiles::learn when the agent stops during the walk.
class OwnFilesStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped while reading the data folder"; }
};

// The files of one folder (the agent's data folder) as they are at one moment, by what they are
// (device and inode), never by a name: a second mount point of the folder, a hard link made
// elsewhere or a link swapped afterwards all reach the same file.
//
// Overlay mounts show a folder's files under identities of their own, so the folders related to
// `folder` through an overlay of /proc/self/mountinfo are learned as well (repeatedly, for an
// overlay of an overlay): where `folder` lies in a layer of an overlay (lower or upper), the
// overlay's view of it; where a layer lies in `folder`, the whole overlay; where `folder` lies in
// an overlay, its place in each layer (writing there writes the agent's files behind the
// overlay's back). A layer path that does not resolve in this mount namespace relates to nothing.
//
// One walk per call: learn() once, then ask holds() for each caller file. The walk goes on past
// a folder that vanishes or does not open, never follows links and walks a folder met twice
// once.
class OwnFiles {
 public:
  // Walks `folder` and its related folders; a folder that does not resolve holds nothing.
  // Throws OwnFilesStopped as soon as `stop` (when given) reads true. Blocks on the file system.
  static OwnFiles learn(const std::filesystem::path& folder,
                        const std::atomic<bool>* stop = nullptr);

  // True when the file open at `fd` is one of the learned folders or an entry below one: a
  // folder when it or a folder above it (by "..") is one of the learned folders; any other file
  // when it is one of the learned entries. True as well when the descriptor cannot be looked at.
  bool holds(int fd) const;

  // The canonical folders learned: `folder` first, then the related ones.
  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  std::size_t entries() const { return files_.size() + folders_.size(); }

  struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const noexcept {
      return std::hash<std::uint64_t>{}(id.dev * 0x9E3779B97F4A7C15ull ^ id.ino);
    }
  };

 private:
  std::vector<std::filesystem::path> roots_;
  std::unordered_set<Identity, IdentityHash> files_;
  std::unordered_set<Identity, IdentityHash> folders_;
};

// OwnFiles::learn(folder).holds(fd), for a call that judges one file.
bool is_file_within(int fd, const std::filesystem::path& folder);

// Gives the file open at `fd` the new name `dest`: the very file through a hard link where the
// file system allows one, else a copy of its bytes (0600). Whatever the caller's name leads to
// by then, `dest` holds what was opened. On failure nothing is left at `dest` and the system's
// error is returned. Blocks on the file system.
std::error_code place_open_file(int fd, const std::filesystem::path& dest);

// The whole content of a file a caller named; throws CallerFileError.
std::string read_caller_file(const std::filesystem::path& path);

// True when the canonical `inner` is the canonical `outer` or lies below it, component-wise.
bool lies_within(const std::filesystem::path& canonical_inner,
                 const std::filesystem::path& canonical_outer);

// Where writing to a destination would land, links resolved.
struct ResolvedDestination {
  std::filesystem::path parent;                   // the canonical parent folder
  std::optional<std::filesystem::path> existing;  // the canonical file, when the name exists
};

// Resolves `destination` (absolute, with a file name). Throws base::Error "resolving <path>: "
// and the system's reason when the parent cannot be resolved, or the existing name cannot (a
// dangling link, a loop).
ResolvedDestination resolve_destination(const std::filesystem::path& destination);

// The canonical form of `folder`; throws base::Error "resolving <path>: <reason>".
std::filesystem::path canonical_folder(const std::filesystem::path& folder);

}  // namespace base
