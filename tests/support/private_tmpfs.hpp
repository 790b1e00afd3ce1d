#pragma once
// A small tmpfs over a folder, in a mount namespace of the calling process's own (each test runs
// in a process of its own), so that a test can fill a disk to the brim without touching the
// machine's. Processes the test starts afterwards share the namespace and see the tmpfs too.
// Mounting needs CAP_SYS_ADMIN: without it, the process first becomes root of a user namespace of
// its own (which the kernel allows only while it runs one thread). Where both are refused,
// refused() says why, for the test to skip with.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace support {

class PrivateTmpfs {
 public:
  // `options` as mount(8) takes them, e.g. "size=4m,mode=0700"; `at` is made if it is missing.
  PrivateTmpfs(const std::filesystem::path& at, const std::string& options) : at_(at) {
    if (::unshare(CLONE_NEWNS) != 0) {
      if (errno != EPERM) {
        refused_ = failure("needs a mount namespace of its own (unshare(CLONE_NEWNS))");
        return;
      }
      if (!enter_user_namespace()) return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused_ = failure("cannot make the mount namespace private");
      return;
    }
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = failure("cannot mount a tmpfs");
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Empty once mounted.
  const std::string& refused() const { return refused_; }

 private:
  // Root of a new user namespace (the caller's ids mapped to 0) with a mount namespace in it.
  bool enter_user_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      // EINVAL: the process runs more than one thread by now.
      refused_ = failure(
          "needs CAP_SYS_ADMIN, or a user namespace of its own while it runs one thread "
          "(unshare(CLONE_NEWUSER | CLONE_NEWNS))");
      return false;
    }
    const bool mapped = write_file("/proc/self/setgroups", "deny") &&
                        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (!mapped) refused_ = failure("cannot map the user namespace's ids");
    return mapped;
  }
  static bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }
  static std::string failure(const char* what) {
    const int error = errno;
    return std::string(what) + ": " + std::strerror(error);
  }
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string refused_;
};

// Fills the volume that holds `file` to its last byte, with `file`; whether it could be made.
inline bool fill_volume(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
  return true;
}

}  // namespace support
