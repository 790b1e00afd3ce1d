#pragma once
// One process per data folder. Two agents (or an agent and a tool that opens its stores) on one
// folder overwrite each other's acknowledged writes and take each other's work in progress for
// what a crash left, so whoever opens the folder first holds an exclusive lock on the folder
// itself for as long as it runs, and any other is refused before it reads or writes anything
// there. The system drops the lock when the holder dies, however it dies. The holder's process
// id is also written in the folder's file "agent.lock", for a refused start that cannot tell the
// holder from the kernel's list of locks.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

inline constexpr const char* kDataFolderLockName = "agent.lock";

class DataFolderLock {
 public:
  // Takes the lock of `folder` (which must exist) and writes the pid file. Throws base::Error
  // "the data folder <folder> is in use by another agent (process id <pid>)" when another
  // process holds it ("process id unknown" when the holder cannot be told), or the OS error as
  // "opening <folder>" / "locking <folder>".
  static DataFolderLock take(const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  // Releases the lock; the pid file stays (the next holder writes its own over it).
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process id of the process that holds an exclusive flock on the open file `fd`, as the
// kernel lists it; none when no such lock is listed.
std::optional<std::int64_t> flock_holder(int fd);

}  // namespace platform
