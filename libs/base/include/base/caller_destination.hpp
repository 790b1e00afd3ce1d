#pragma once
// A file a caller names for the agent to write later (a slice's G-code, written when the slice
// ends). The destination's folder is judged when the call arrives, so that folder is held open
// from then on and the file is written into it by descriptor: a link on the caller's path that
// is swapped while the work runs cannot move the write into another folder (the agent's data
// folder, the folder of the model being sliced).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/error.hpp"

namespace base {

// A destination no file can be written to, whatever the folder holds: the caller's mistake, to
// be answered where the call's params are judged rather than as the work's failure.
class DestinationRefused : public Error {
 public:
  using Error::Error;
};

class CallerDestination {
 public:
  // Opens the folder of `path` (absolute, with a file name). Throws DestinationRefused
  // "resolving <folder>: a folder of a pseudo file system" for one of procfs, sysfs and the
  // like, and "resolving <path>: File name too long" for a name longer than the file system
  // holds (its own limit, which may be below NAME_MAX) or a path the system refuses as too long;
  // base::Error "resolving <folder>: <reason>" when it does not open as a folder.
  static CallerDestination open(const std::filesystem::path& path);

  CallerDestination(CallerDestination&& other) noexcept;
  CallerDestination& operator=(CallerDestination&& other) noexcept;
  CallerDestination(const CallerDestination&) = delete;
  CallerDestination& operator=(const CallerDestination&) = delete;
  ~CallerDestination();

  // As the caller wrote it.
  const std::filesystem::path& path() const { return path_; }
  // Where the held folder lay when it was opened, links resolved.
  const std::filesystem::path& folder() const { return folder_; }
  int folder_fd() const { return fd_; }

  // Whether the held folder is `folder`, one of its subfolders or lies below one of them, by
  // device and inode (is_file_within): a second mount point of `folder` or a link on the way
  // leads there as well as its own name. Blocks on the file system.
  bool lies_within(const std::filesystem::path& folder) const;

  // Whether the file the name leads to in the held folder (links followed) is one of the entries
  // below `folder`, by device and inode; false when the name leads to nothing.
  bool names_a_file_within(const std::filesystem::path& folder) const;

  // Whether the caller's path still leads to the held folder: false once a link on the way was
  // swapped or the folder moved (or it no longer opens). Blocks on the file system.
  bool still_leads_here() const;

  // Writes the file through the held folder, with a temporary name and a rename
  // (write_file_atomic_pieces_at); throws base::Error as that does.
  void write(const std::function<std::string_view()>& next_piece,
             const AtomicWriteOptions& options) const;

 private:
  CallerDestination(int fd, std::filesystem::path path, std::filesystem::path folder, dev_t dev,
                    ino_t ino)
      : fd_(fd), path_(std::move(path)), folder_(std::move(folder)), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path folder_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace base
