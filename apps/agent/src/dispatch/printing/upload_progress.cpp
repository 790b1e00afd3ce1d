/*
 * Broadcasts the progress of one job's upload, thinning out reports that come too close together.
 * Each call to report first passes the time check under the mutex, which guards the time of the
 * last report let through, and then builds and sends its event after the lock is released.
 */
#include "dispatch/printing/upload_progress.hpp"

namespace dispatch::printing {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(250);
}

UploadProgressReporter::UploadProgressReporter(std::string job_id, std::string printer_id,
                                               base::Broadcast<core::JobEvent> sender,
                                               std::shared_ptr<const base::Clock> clock)
    : job_id_(std::move(job_id)),
      printer_id_(std::move(printer_id)),
      sender_(std::move(sender)),
      clock_(std::move(clock)) {}

void UploadProgressReporter::report(std::uint64_t sent, std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    const bool in_between = sent > 0 && sent < total;
    // The start, the end and the first call always pass. With calls at 0, 100 and 300 ms in
    // mid-upload, the second is dropped and the third passes, since a dropped call does not move
    // last_report_.
    if (in_between && last_report_ && now - *last_report_ < kMinInterval) return;
    last_report_ = now;
  }
  core::JobEvent event;
  event.value = nlohmann::json{{"job_id", job_id_},
                               {"printer_id", printer_id_},
                               {"state", "uploading"},
                               {"error", nullptr},
                               {"uploaded_bytes", sent},
                               {"total_bytes", total},
                               {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(
                                                 clock_->wall_now().time_since_epoch())
                                                 .count()}};
  sender_.send(std::move(event));
}

}  // namespace dispatch::printing
