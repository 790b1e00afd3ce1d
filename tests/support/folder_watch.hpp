#pragma once
// Waiting for what another process writes into a folder, however long it takes: the kernel's
// inotify wakes the wait at each change of the folder's entries, so nothing depends on a pause
// being long enough.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace support {

// Whether `ready` holds within `limit`. It is looked at once, then again after each change in
// `folder` (an entry made, written, renamed in or out, or removed); a folder that does not exist
// yet is watched through its nearest existing parent until it does. Each watch is placed before
// the look it guards, so a change between the look and the wait still wakes the wait.
inline bool wait_in_folder(const std::filesystem::path& folder, std::chrono::milliseconds limit,
                           const std::function<bool()>& ready) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::filesystem::path watched;
  bool held = false;
  for (;;) {
    std::filesystem::path target = folder;
    std::error_code ec;
    while (!std::filesystem::is_directory(target, ec) && target.has_parent_path() &&
           target != target.parent_path()) {
      target = target.parent_path();
    }
    if (target != watched && ::inotify_add_watch(fd, target.c_str(), kChanges) >= 0) {
      watched = target;
    }
    if (ready()) {
      held = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return held;
}

}  // namespace support
