#include "dispatch/printing/upload_progress.hpp"

namespace dispatch::printing {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(250);
}

UploadProgressReporter::UploadProgressReporter(std::string job_id, std::string printer_id,
                                               base::Broadcast<core::JobEvent> sender,
                                               Clock clock, WallSeconds wall_seconds)
    : job_id_(std::move(job_id)),
      printer_id_(std::move(printer_id)),
      sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      wall_seconds_(wall_seconds ? std::move(wall_seconds) : WallSeconds([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      })) {}

void UploadProgressReporter::report(std::uint64_t sent, std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    const bool in_between = sent > 0 && sent < total;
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
                               {"timestamp", wall_seconds_()}};
  sender_.send(std::move(event));
}

}  // namespace dispatch::printing
