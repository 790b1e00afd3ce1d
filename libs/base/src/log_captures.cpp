#include "base/log_captures.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace base {

namespace {

// Straight to the file, unbuffered: a line recorded is on disk even if the agent dies next, and
// a failing write stops the capture at that line rather than at the final flush.
bool write_through(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether writing `bytes` more to the file open at `fd` would leave its volume less than the
// reserve kept for the agent's own files. A volume that cannot be looked at is not judged here:
// its writes fail on their own.
bool would_enter_reserve(int fd, std::uint64_t bytes) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return false;
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  const std::uint64_t reserve =
      LogCaptures::reserve_for(static_cast<std::uint64_t>(vfs.f_blocks) * unit);
  return available < reserve + bytes;
}

}  // namespace

std::uint64_t LogCaptures::reserve_for(std::uint64_t volume_bytes) {
  return std::clamp<std::uint64_t>(volume_bytes / 8, kMinReserveBytes, kMaxReserveBytes);
}

LogCaptures::LogCaptures(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void LogCaptures::record_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // The ring is memory held for the process's life: a line of megabytes is kept cut. A capture
  // is a file with a bound of its own and takes the line whole.
  std::string copy = line.size() > kMaxLineBytes ? excerpt(line, kMaxLineBytes) : std::string(line);
  {
    std::lock_guard lock(mutex_);
    while (lines_.size() >= capacity_) lines_.pop_front();
    lines_.push_back(std::move(copy));
  }
  bool reserve_reached = false;
  {
    std::lock_guard lock(captures_mutex_);
    for (auto& [name, capture] : captures_) {
      if (!capture.active) continue;
      if (capture.bytes + line.size() + 1 > kMaxCaptureBytes) {
        capture.active = false;
        capture.reason = "size_limit";
        continue;
      }
      // The agent's own log must never take the last space of the data volume: the files that
      // let the next start work (the database, prefs, the keystore) need it more.
      if (would_enter_reserve(capture.fd, line.size() + 1)) {
        capture.active = false;
        capture.reason = "write_failed";
        reserve_reached = true;
        continue;
      }
      if (!write_through(capture.fd, line) || !write_through(capture.fd, "\n")) {
        capture.active = false;
        capture.reason = "write_failed";
        continue;
      }
      capture.bytes += line.size() + 1;
      capture.events += 1;
    }
  }
  // Said once, outside the locks: the line itself comes back here and finds nothing to write.
  if (reserve_reached && !reserve_announced_.exchange(true)) {
    base::log::warn("the data volume is nearly full: print log captures stop writing");
  }
}

std::expected<void, std::string> LogCaptures::start(const std::string& name,
                                                    const std::filesystem::path& path) {
  std::lock_guard lock(captures_mutex_);
  if (captures_.contains(name)) return {};
  if (captures_.size() >= kMaxCaptures) {
    return std::unexpected(std::string("Too many active print log captures"));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("creating " + path.string() + ": " + std::strerror(errno));
  captures_.emplace(name, Capture{path, std::nullopt, 0, 0, true, fd});
  // A capture that stops at the reserve again is said again.
  reserve_announced_ = false;
  return {};
}

std::expected<CaptureReport, std::string> LogCaptures::finish(const std::string& name) {
  Capture capture;
  {
    std::lock_guard lock(captures_mutex_);
    auto it = captures_.find(name);
    if (it == captures_.end()) return std::unexpected(std::string("Print log capture not found"));
    capture = std::move(it->second);
    captures_.erase(it);
  }
  CaptureReport report{capture.path, capture.active, capture.bytes, capture.events, capture.reason};
  if (::fsync(capture.fd) != 0) {
    report.complete = false;
    report.reason = "flush_failed";
  }
  ::close(capture.fd);
  return report;
}

LogCaptures::~LogCaptures() {
  for (auto& [name, capture] : captures_) ::close(capture.fd);
}

std::string LogCaptures::join_last(const std::deque<std::string>& lines, std::size_t count) {
  std::size_t n = std::min(count, lines.size());
  std::string out;
  for (std::size_t i = lines.size() - n; i < lines.size(); ++i) {
    if (!out.empty() || i != lines.size() - n) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string LogCaptures::tail(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return join_last(lines_, count);
}

std::optional<std::string> LogCaptures::try_tail(std::size_t count) const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return join_last(lines_, count);
}

}  // namespace base
