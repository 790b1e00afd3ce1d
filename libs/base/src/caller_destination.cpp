#include "base/caller_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

// One text, as resolving a folder elsewhere says it: "resolving <folder>: <reason>".
[[noreturn]] void fail_resolving(const fs::path& folder, int error) {
  // A caller's path may be as long as the system allows: the text keeps an excerpt of it.
  std::string text = "resolving " + excerpt(folder.native()) + ": " +
                     std::error_code(error, std::generic_category()).message();
  if (error == ENAMETOOLONG) throw DestinationRefused(std::move(text));
  throw Error(std::move(text));
}

// Opened for reading, not O_PATH: the rename into it is flushed through this descriptor.
int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

CallerDestination CallerDestination::open(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (path.native().find('\0') != std::string::npos) {
    fail_resolving(parent, EINVAL);
  }
  // The folder may open by a path the system takes while the whole is past what it reads:
  // the file written there could not be named by its own path afterwards.
  if (path_length_refusal(path.native())) fail_resolving(path, ENAMETOOLONG);
  const int fd = open_folder(parent);
  if (fd < 0) fail_resolving(parent, errno);
  struct stat st {};
  std::error_code ec;
  // The kernel's own name of the open folder: where it is, not where a path said it was.
  fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) folder = fs::canonical(parent, ec);
  if (ec || ::fstat(fd, &st) != 0) {
    const int error = ec ? ec.value() : errno;
    ::close(fd);
    fail_resolving(parent, error);
  }
  // Writing into procfs or sysfs reaches the kernel's state, not a file.
  if (on_pseudo_file_system(fd)) {
    ::close(fd);
    throw DestinationRefused("resolving " + parent.string() + ": a folder of a pseudo file system");
  }
  // The name is only used when the work ends (the rename into place): a file system that holds
  // shorter names than the system's own limit would fail it then, after all the work.
  const long name_max = ::fpathconf(fd, _PC_NAME_MAX);
  if (name_max > 0 && path.filename().native().size() > static_cast<std::size_t>(name_max)) {
    ::close(fd);
    fail_resolving(path, ENAMETOOLONG);
  }
  return CallerDestination(fd, path, std::move(folder), st.st_dev, st.st_ino);
}

CallerDestination::CallerDestination(CallerDestination&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

CallerDestination& CallerDestination::operator=(CallerDestination&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

CallerDestination::~CallerDestination() {
  if (fd_ >= 0) ::close(fd_);
}

bool CallerDestination::lies_within(const fs::path& folder) const {
  return is_file_within(fd_, folder);
}

bool CallerDestination::names_a_file_within(const fs::path& folder) const {
  // O_PATH opens even a FIFO or a device without touching it: only what it is matters here.
  const int fd = ::openat(fd_, path_.filename().c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const bool within = is_file_within(fd, folder);
  ::close(fd);
  return within;
}

bool CallerDestination::still_leads_here() const {
  struct stat st {};
  if (::stat(path_.parent_path().c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

void CallerDestination::write(const std::function<std::string_view()>& next_piece,
                              const AtomicWriteOptions& options) const {
  write_file_atomic_pieces_at(fd_, path_, next_piece, options);
}

}  // namespace base
