#pragma once
// The progress reporter of one G-code upload: turns the upload's byte counts into `uploading`
// job events, at most one every 250 ms in between, but never drops the first or the last report.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "core/events.hpp"

namespace dispatch::printing {

class UploadProgressReporter {
 public:
  // `clock`'s monotonic time paces the reports, its wall time stamps the events (Unix seconds).
  // The reporter keeps its own handle on the job channel.
  UploadProgressReporter(std::string job_id, std::string printer_id,
                         base::Broadcast<core::JobEvent> sender,
                         std::shared_ptr<const base::Clock> clock = base::system_clock());

  // Called by the upload with the bytes sent so far and the file's size; may be called from any
  // thread. An event nobody receives is dropped.
  void report(std::uint64_t sent, std::uint64_t total);

 private:
  std::string job_id_;
  std::string printer_id_;
  base::Broadcast<core::JobEvent> sender_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace dispatch::printing
