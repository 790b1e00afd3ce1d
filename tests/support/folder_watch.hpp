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

// Whether `ready` holds within `limit`, looked at once and again after each change of any
// folder under `root` (watched anew at each look, so folders made meanwhile are watched too) or
// each time `also` (a descriptor, -1 for none) becomes readable: a sign from outside the file
// system, drained by its owner.
inline bool wait_under(const std::filesystem::path& root, std::chrono::milliseconds limit,
                       const std::function<bool()>& ready, int also = -1) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false;
  for (;;) {
    ::inotify_add_watch(fd, root.c_str(), kChanges);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        ::inotify_add_watch(fd, it->path().c_str(), kChanges);
      }
    }
    if (ready()) {
      held = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {also, POLLIN, 0}};
    if (::poll(p, also >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return held;
}

}  // namespace support
