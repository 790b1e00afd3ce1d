/*
 * Builds error events and queues them through one process-wide reporter. queue_agent_error reads
 * the installed pointer without a lock and calls report, which checks the opt-out, counts the
 * event against its group under a mutex, and only then collects, scrubs and enqueues it. The group
 * counts live in memory, so each new reporter starts with fresh ones.
 */
#include "client_errors/reporter.hpp"

#include <atomic>

#include <re2/re2.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "endpoint/build_info.hpp"
#include "error_outbox/ids.hpp"
#include "telemetry/records.hpp"
#include "telemetry/scrub.hpp"

namespace client_errors::reporter {
namespace {

inline const base::log::Logger kLog{"vantrel_revazi_agent::client_errors::reporter"};

// Compiled once, on first use; C++ makes the set-up of a local static thread-safe. The (?i) flag
// lets capital hex digits match too.
const RE2& uuid_pattern() {
  static const RE2 re("(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return re;
}

const RE2& digits_pattern() {
  static const RE2 re("[0-9]+");
  return re;
}

// A plain pointer for lock-free reads; the shared_ptr kept in install() owns the reporter.
std::atomic<ErrorReporter*> g_installed{nullptr};

}  // namespace

std::shared_ptr<const LogSource> make_sink(LogSource source) {
  return std::make_shared<const LogSource>(std::move(source));
}

error_outbox::Platform build_platform() { return telemetry::current_platform(); }

std::string group_key(std::string_view kind, std::string_view message) {
  std::string normalised(message);
  // UUIDs must go first: replacing digits first would turn "67E55044-..." into "#E#-...", which
  // the UUID pattern no longer matches.
  RE2::GlobalReplace(&normalised, uuid_pattern(), "<uuid>");
  RE2::GlobalReplace(&normalised, digits_pattern(), "#");
  return std::string(kind) + "|" + normalised;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  base::random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
  return seed;
}

std::size_t ErrorReporter::SeededHash::operator()(const std::string& key) const {
  return std::hash<std::string>{}(key) ^ (seed + 0x9e3779b97f4a7c15ULL);
}

ErrorReporter::ErrorReporter(error_outbox::ErrorOutbox outbox, std::string install_id,
                             std::string session_id, prefs::PrefsStore prefs)
    : outbox_(std::move(outbox)),
      install_id_(std::move(install_id)),
      session_id_(std::move(session_id)),
      prefs_(std::move(prefs)),
      groups_(16, SeededHash{random_seed()}) {}

ErrorReporter& ErrorReporter::with_sink(std::shared_ptr<const LogSource> source) {
  log_source_ = std::move(source);
  return *this;
}

void ErrorReporter::report(std::string_view kind, std::string_view message, Context context,
                           std::optional<std::string> stack) {
  // Checked before the group is counted, so reports made while reporting is off use up none of its
  // 20 places.
  if (prefs_.snapshot().error_reporting_disabled) return;
  std::uint64_t suppressed = 0;
  {
    // The lock covers only the counting; reading the log tail, scrubbing and writing to the outbox
    // run outside it.
    std::lock_guard lock(groups_mutex_);
    ReportGroup& group = groups_[group_key(kind, message)];
    if (group.queued >= kMaxEventsPerGroup) {
      ++group.suppressed;
      return;
    }
    ++group.queued;
    suppressed = std::exchange(group.suppressed, 0);
  }

  error_outbox::ErrorEvent event;
  // The tail is stored as the source gives it, so the source must scrub it. If it returns nothing,
  // the event goes out without logs.
  if (log_source_) {
    if (auto tail = (*log_source_)()) event.logs = error_outbox::ErrorLogs{std::move(*tail), {}};
  }
  event.event_id = error_outbox::ids::new_event_id();
  event.occurred_at = error_outbox::ids::now_rfc3339();
  event.app = "revazi";
  event.kind = std::string(kind);
  event.message = telemetry::scrub_text(message);
  for (auto& [key, value] : context) event.context.emplace(key, telemetry::scrub_value(value));
  if (stack) event.stack = telemetry::scrub_text(*stack);
  auto build = endpoint::build_info();
  event.versions = {{"agent_revision", std::string(build.revision)},
                    {"app_version", std::string(build.version)}};
  event.platform = build_platform();
  event.install_id = install_id_;
  event.session_id = session_id_;
  event.suppressed = suppressed;
  // Depends on a source being set, not on whether it gave a tail. The uploader reads its own tail
  // only for a batch that holds an event with this flag.
  event.attach_agent_log = !log_source_;
  outbox_.enqueue(event.capped());
}

void install(std::shared_ptr<ErrorReporter> reporter) {
  // The reporter lives until the process ends: panics on any thread may still reach it.
  static std::mutex mutex;
  static std::shared_ptr<ErrorReporter> keep;
  std::lock_guard lock(mutex);
  if (keep) {
    kLog.warn("agent error reporter installed twice; keeping the first");
    return;
  }
  keep = std::move(reporter);
  // Pairs with the acquire load in installed(): a thread that sees the pointer also sees the
  // reporter fully built, with its log source set.
  g_installed.store(keep.get(), std::memory_order_release);
}

ErrorReporter* installed() { return g_installed.load(std::memory_order_acquire); }

void queue_agent_error(std::string_view message, Context context) {
  ErrorReporter* reporter = installed();
  if (reporter == nullptr) return;
  // The panic hook ends up here, so no exception may travel back into the handling of a panic.
  try {
    reporter->report("agent_error", message, std::move(context), std::nullopt);
  } catch (const std::exception& e) {
    kLog.warn("cannot queue agent error report", {{"error", base::chain_text(e)}});
  } catch (...) {
    kLog.warn("cannot queue agent error report", {{"error", "unknown failure"}});
  }
}

}  // namespace client_errors::reporter
