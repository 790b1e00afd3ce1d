#include "base/log_captures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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
  std::lock_guard lock(captures_mutex_);
  for (auto& [name, capture] : captures_) {
    if (!capture.active) continue;
    if (capture.bytes + line.size() + 1 > kMaxCaptureBytes) {
      capture.active = false;
      capture.reason = "size_limit";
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
