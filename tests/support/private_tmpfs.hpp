#pragma once
// A small tmpfs over a folder, in a mount namespace of the calling process's own (each test runs
// in a process of its own), so that a test can fill a disk to the brim without touching the
// machine's. Processes the test starts afterwards share the namespace and see the tmpfs too.
// Without CAP_SYS_ADMIN it takes a user namespace of its own first (the process keeps its ids,
// mapped to themselves); where that is refused too, refused() says why, for the test to skip with.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace support {

class PrivateTmpfs {
 public:
  // `options` as mount(8) takes them, e.g. "size=4m,mode=0700"; `at` is made if it is missing.
  PrivateTmpfs(const std::filesystem::path& at, const std::string& options) : at_(at) {
    if (::unshare(CLONE_NEWNS) != 0 && !in_user_namespace()) {
      refused_ = failure("needs a mount namespace of its own (unshare(CLONE_NEWNS))");
      return;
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
  // A user namespace in which this process's ids map to themselves, with a mount namespace.
  static bool in_user_namespace() {
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto write = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.flush();
      return static_cast<bool>(out);
    };
    return write("/proc/self/setgroups", "deny") &&
           write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  static std::string failure(const char* what) {
    const int error = errno;
    return std::string(what) + ": " + std::strerror(error);
  }
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace support
