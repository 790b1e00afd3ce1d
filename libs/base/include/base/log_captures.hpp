#pragma once
// The ring of the agent's most recent log lines. The log writer records every formatted line;
// error reports, feedback and evidence read its tail without touching any file.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class LogCaptures {
 public:
  // A capacity of 0 is taken as 1. The agent uses 200.
  explicit LogCaptures(std::size_t capacity);

  LogCaptures(const LogCaptures&) = delete;
  LogCaptures& operator=(const LogCaptures&) = delete;

  // Records one line; trailing CR/LF are dropped and an empty line is recorded nowhere. The
  // oldest line makes room when the ring is full.
  void record_line(std::string_view line);

  // The last `count` lines (all of them when fewer), oldest first, joined with "\n". Waits for
  // the ring's lock.
  std::string tail(std::size_t count) const;

  // The same, but gives up and answers nothing when another thread holds the lock at this
  // moment: a caller that may itself be logging must never wait on the ring.
  std::optional<std::string> try_tail(std::size_t count) const;

  std::size_t capacity() const { return capacity_; }

 private:
  static std::string join_last(const std::deque<std::string>& lines, std::size_t count);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The log-tail provider handed to error reporting: the last 200 lines of the ring with e-mail
// addresses, IP addresses and host names scrubbed by `scrub`, or nothing when the ring is busy.
inline constexpr std::size_t kLogTailLines = 200;

}  // namespace base
