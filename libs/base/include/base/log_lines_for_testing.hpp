#pragma once
// Log lines that a test captures in place of standard error:
//   base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
// Lines may arrive from any thread.
#include <algorithm>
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
    std::lock_guard lock(me->mutex_);
    me->lines_.emplace_back(line);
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
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto line = nlohmann::json::parse(l);
      if (line["fields"]["message"] == message) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace base::log
