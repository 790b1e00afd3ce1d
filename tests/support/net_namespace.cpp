/*
 * Builds a named network namespace with the ip command and moves the calling thread into it with
 * setns, which acts on that thread alone. A failed setup command ends the constructor early with
 * entered_ still false, while created_ and home_ record what the destructor has to undo. The
 * destructor therefore has to run on the thread that made the object.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/child_process.hpp"

namespace support {

namespace {

// The shell parses the whole line, so an operator such as && inside a setup step would end the "ip
// netns exec" and run the rest outside the namespace.
bool run_netns_command(const std::string& command) {
  auto ran = platform::run_child({.argv = {"sh", "-c", command},
                                  .out = platform::ChildStream::null(),
                                  .err = platform::ChildStream::null()});
  return ran && platform::exited_cleanly(*ran);
}

}  // namespace

NetNamespace::NetNamespace(std::string name, const std::vector<std::string>& setup,
                           std::vector<std::string> devices)
    : name_(std::move(name)), devices_(std::move(devices)) {
  // A namespace of this name still present would make the add fail; there may be none, so the
  // result is ignored.
  run_netns_command("ip netns del " + name_);
  if (!run_netns_command("ip netns add " + name_)) return;
  created_ = true;
  for (const auto& step : setup) {
    if (!run_netns_command("ip netns exec " + name_ + " " + step)) return;
  }
  home_ = ::open("/proc/self/ns/net", O_RDONLY);
  const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
  entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (entered_ && !isolated()) {
    ::setns(home_, CLONE_NEWNET);
    entered_ = false;
  }
}

NetNamespace::~NetNamespace() {
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
  if (created_) run_netns_command("ip netns del " + name_);
}

bool NetNamespace::isolated() const {
  struct stat home {
  }, here{};
  // Reads thread-self because setns moved one thread: /proc/self shows the process's main thread.
  if (::fstat(home_, &home) != 0 || ::stat("/proc/thread-self/ns/net", &here) != 0) return false;
  // Inode and device together identify a namespace; the same pair means the thread never left.
  if (home.st_ino == here.st_ino && home.st_dev == here.st_dev) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_allowed = true;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const std::string device = a->ifa_name;
    // With devices_ holding "veth0", a list of lo and veth0 passes, and an eth0 beside them fails.
    if (device != "lo" && std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
      only_allowed = false;
    }
  }
  ::freeifaddrs(list);
  return only_allowed;
}

}  // namespace support
