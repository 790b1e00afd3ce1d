#include "base/log_captures.hpp"

namespace base {

LogCaptures::LogCaptures(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void LogCaptures::record_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  std::string copy(line);
  std::lock_guard lock(mutex_);
  while (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(copy));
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
