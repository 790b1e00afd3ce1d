#pragma once
// A second mount point of a folder (a bind mount), in a mount namespace of the calling process's
// own, as a home seen through two mount points is in a container. Each test runs in a process of
// its own; processes it starts afterwards share the namespace and see both names. As root a
// mount namespace alone will do; otherwise a user namespace is made first, which the system
// allows only to a process of one thread. Where mounting is refused, refused() says why, for the
// test to skip with. The same holds for a small volume mounted there instead (a full disk), and
// for an overlay.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace support {

class PrivateBind {
 public:
  // Mounts `folder` at `at` as well; `at` is made if it is missing.
  PrivateBind(const std::filesystem::path& folder, const std::filesystem::path& at)
      : PrivateBind(at, [&] {
          return ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0
                     ? std::string()
                     : failure("cannot bind-mount " + folder.string());
        }) {}
  // A volume of `bytes` (a tmpfs) at `at` instead, for a test of a full disk.
  static PrivateBind small_volume(const std::filesystem::path& at, std::size_t bytes) {
    return PrivateBind(at, [&] {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
      return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0
                 ? std::string()
                 : failure("cannot mount a small volume at " + at.string());
    });
  }
  // An overlay of `lower` with `upper` (and its work folder `work`, on the same volume) at `at`,
  // as a sandbox shows a home.
  static PrivateBind overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                             const std::filesystem::path& work, const std::filesystem::path& at) {
    return PrivateBind(at, [&] {
      std::filesystem::create_directories(upper);
      std::filesystem::create_directories(work);
      const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                  ",workdir=" + work.string();
      return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0
                 ? std::string()
                 : failure("cannot mount an overlay at " + at.string());
    });
  }
  ~PrivateBind() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  PrivateBind(PrivateBind&& other) noexcept
      : at_(std::move(other.at_)),
        mounted_(std::exchange(other.mounted_, false)),
        refused_(std::move(other.refused_)) {}
  PrivateBind(const PrivateBind&) = delete;
  PrivateBind& operator=(const PrivateBind&) = delete;
  PrivateBind& operator=(PrivateBind&&) = delete;

  // Empty once mounted.
  const std::string& refused() const { return refused_; }

 private:
  template <class Mount>
  PrivateBind(const std::filesystem::path& at, const Mount& mount) : at_(at) {
    if (!enter_namespace()) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused_ = failure("cannot make the mount namespace private");
      return;
    }
    std::filesystem::create_directories(at);
    refused_ = mount();
    mounted_ = refused_.empty();
  }
  bool enter_namespace() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      refused_ = failure("needs a mount namespace of its own (unshare)");
      return false;
    }
    // The files keep their owner: the user is itself in the new namespace.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    return true;
  }
  static std::string failure(const std::string& what) {
    const int error = errno;
    return what + ": " + std::strerror(error);
  }
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace support
