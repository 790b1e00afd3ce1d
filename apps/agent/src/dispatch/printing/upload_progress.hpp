#pragma once
// The progress reporter of one G-code upload: turns the upload's byte counts into `uploading`
// job events, at most one every 250 ms in between, but never drops the first or the last report.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/broadcast.hpp"
#include "core/events.hpp"

namespace dispatch::printing {

class UploadProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using WallSeconds = std::function<std::int64_t()>;

  // `clock` paces the reports, `wall_seconds` stamps the events (Unix seconds); both default to
  // the real clocks. The reporter keeps its own handle on the job channel.
  UploadProgressReporter(std::string job_id, std::string printer_id,
                         base::Broadcast<core::JobEvent> sender, Clock clock = {},
                         WallSeconds wall_seconds = {});

  // Called by the upload with the bytes sent so far and the file's size; may be called from any
  // thread. An event nobody receives is dropped.
  void report(std::uint64_t sent, std::uint64_t total);

 private:
  std::string job_id_;
  std::string printer_id_;
  base::Broadcast<core::JobEvent> sender_;
  Clock clock_;
  WallSeconds wall_seconds_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace dispatch::printing
