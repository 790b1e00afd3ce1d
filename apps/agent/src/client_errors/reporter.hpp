#pragma once
// The client error reporter: turns a failure of the agent into one ErrorEvent in the error
// outbox. It honours the user's opt-out, queues at most 20 events per group of like messages per
// run, scrubs personal data from every text and attaches the agent's recent log lines. One
// reporter is installed per process; reports made while none is installed are dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/prefs.hpp"
#include "error_outbox/outbox.hpp"
#include "record/value.hpp"

namespace client_errors::reporter {

// The agent's log tail for an event: nothing when it cannot be had at once.
using LogSource = std::function<std::optional<std::string>()>;
using Context = std::map<std::string, record::Value>;

inline constexpr std::uint32_t kMaxEventsPerGroup = 20;

std::shared_ptr<const LogSource> make_sink(LogSource source);

// The platform fields of every event: "linux" and the build's architecture.
error_outbox::Platform build_platform();

// kind + "|" + the message with UUIDs made "<uuid>" and then digit runs made "#".
std::string group_key(std::string_view kind, std::string_view message);

class ErrorReporter {
 public:
  ErrorReporter(error_outbox::ErrorOutbox outbox, std::string install_id, std::string session_id,
                prefs::PrefsStore prefs);

  // Sets the log source; events then carry the tail themselves (attach_agent_log false).
  ErrorReporter& with_sink(std::shared_ptr<const LogSource> source);

  // Queues one event unless reporting is off or the group is used up (both count as success).
  // Throws base::Error when the outbox cannot be written.
  void report(std::string_view kind, std::string_view message, Context context,
              std::optional<std::string> stack);

  const error_outbox::ErrorOutbox& outbox() const { return outbox_; }

 private:
  struct ReportGroup {
    std::uint32_t queued = 0;
    std::uint64_t suppressed = 0;
  };
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const std::string& key) const;
  };

  error_outbox::ErrorOutbox outbox_;
  std::string install_id_;
  std::string session_id_;
  prefs::PrefsStore prefs_;
  std::mutex groups_mutex_;
  std::unordered_map<std::string, ReportGroup, SeededHash> groups_;
  std::shared_ptr<const LogSource> log_source_;
};

// Fills the process-wide slot once; a second reporter is discarded with a warning.
void install(std::shared_ptr<ErrorReporter> reporter);
// The installed reporter, or null before install.
ErrorReporter* installed();

// The entry point of reporting: kind "agent_error", no stack. Never fails; a failed write is
// logged ("cannot queue agent error report").
void queue_agent_error(std::string_view message, Context context);

}  // namespace client_errors::reporter
