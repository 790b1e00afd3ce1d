#pragma once
// Log lines that a test captures in place of standard error:
//   base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
// Lines may arrive from any thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace base::log {

class LogLines {
 public:
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogLines*>(self);
    {
      std::lock_guard lock(me->mutex_);
      me->lines_.emplace_back(line);
    }
    me->written_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines holding the text anywhere.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Lines holding the text anywhere, parsed.
  std::vector<nlohmann::json> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }

  // Lines whose message is exactly the text, parsed.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return with_message_locked(message);
  }

  // Waits until `n` lines with exactly this message have been written; false once `limit` has
  // passed without them.
  bool wait_for_message(std::string_view message, std::size_t n,
                        std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Each line is read once, under the lock the writers need: a wait for a thousand lines must
    // not hold them up.
    std::size_t read = 0, seen = 0;
    return written_.wait_for(lock, limit, [&] {
      for (; read < lines_.size(); ++read) {
        if (nlohmann::json::parse(lines_[read])["fields"]["message"] == message) ++seen;
      }
      return seen >= n;
    });
  }

 private:
  std::vector<nlohmann::json> with_message_locked(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto line = nlohmann::json::parse(l);
      if (line["fields"]["message"] == message) out.push_back(std::move(line));
    }
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
};

}  // namespace base::log
