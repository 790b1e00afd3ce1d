#pragma once
// What the tests of a step killed midway share: a hold on the reads of one file, so that a
// process stands still at a known point of its step with the step's temporary made; and the
// entries a kill may have left under a folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// The entries under `root` (links not followed) that `matches` picks.
inline std::vector<std::filesystem::path> entries_under(
    const std::filesystem::path& root,
    const std::function<bool(const std::filesystem::path&)>& matches) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (matches(it->path())) out.push_back(it->path());
  }
  return out;
}

// A permission watch (fanotify FAN_ACCESS_PERM) on one file: every read of it waits for the
// watch's answer. Reads are let through until `hold_now` says yes at one of them; that read is
// held, unanswered, until the hold ends, and every read after it waits behind it. Ending the
// hold (its destructor) lets them all through.
class ReadHold {
 public:
  ReadHold() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  ~ReadHold() {
    end();
    if (signal_ >= 0) ::close(signal_);
  }

  // Watches `file`; why it cannot here (no fanotify for this user or kernel), or none.
  std::optional<std::string> start(
      const std::filesystem::path& file, std::function<bool()> hold_now = [] { return true; }) {
    end();
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 ||
        ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      const std::string reason =
          std::string("needs a permission watch on a file (fanotify): ") + std::strerror(errno);
      end();
      return reason;
    }
    stop_ = false;
    held_ = false;
    std::uint64_t raised = 0;
    (void)!::read(signal_, &raised, sizeof raised);
    answerer_ = std::thread([this, hold_now = std::move(hold_now)] { answer(hold_now); });
    return std::nullopt;
  }

  // Whether a read is held now.
  bool held() const { return held_; }
  // Readable once a read is held (it stays so): what a wait for the hold polls beside others.
  int held_signal() const { return signal_; }

  void end() {
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
    if (fd_ >= 0) ::close(fd_);  // lets every read still waiting through
    fd_ = -1;
    for (const int file : unanswered_) ::close(file);
    unanswered_.clear();
  }

 private:
  void answer(const std::function<bool()>& hold_now) {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_ && !held_) {
      // The wake-up only looks at the stop flag: the reads themselves are what is waited for.
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (!held_ && hold_now()) {
          held_ = true;
          const std::uint64_t one = 1;
          (void)!::write(signal_, &one, sizeof one);
        }
        if (held_) {
          // Unanswered, as is every read behind it: they wait until the watch is closed.
          unanswered_.push_back(event->fd);
          continue;
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fd_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  int fd_ = -1;
  int signal_ = -1;              // an eventfd, raised at the hold
  std::vector<int> unanswered_;  // the answerer's until it ends
  std::thread answerer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
};

}  // namespace support
