#pragma once
// The error uploader: every 15 s one pass empties the error outbox into NimbusWay, as the
// signed-in user (with the agent's log tail) or anonymously. Accepted events are deleted, events
// the service will never take are dropped, temporary trouble backs off (30 s doubling to 30 min)
// or waits as long as the service asks, and a 413 halves the batch for a while. Redirects are
// never followed: a 3xx is just another refusal. The token and the log tail travel only to an
// https or loopback base URL; otherwise batches go anonymously.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "core/prefs.hpp"
#include "error_outbox/outbox.hpp"

namespace boost::asio {
class io_context;
}
namespace http {
class Client;
}

namespace client_errors::uploader {

inline constexpr std::uint64_t kMaxBodyBytes = 204'800;
inline constexpr std::size_t kFullBatch = 50;
inline constexpr std::chrono::seconds kPassInterval{15};
inline constexpr std::chrono::seconds kFirstBackoff{30};
inline constexpr std::chrono::seconds kMaxBackoff{1800};
inline constexpr std::chrono::seconds kLongWait{21'600};

enum class OutcomeKind {
  Accepted,
  OptedOut,
  AuthRejected,
  RetryAfter,
  NotFound,
  Transient,
  TooLarge,
  BudgetExceeded,
  Rejected,
};

struct SendOutcome {
  OutcomeKind kind = OutcomeKind::Transient;
  std::chrono::seconds wait{0};  // RetryAfter
  std::uint16_t status = 0;      // Rejected
};

// The wait a 429 asks for: Retry-After in whole seconds (a leading "+" allowed, white space
// trimmed), at most 21,600 s; 60 s when missing or not a plain number (dates included).
std::chrono::seconds retry_after_wait(std::optional<std::string_view> header);
SendOutcome classify_status(int status, std::optional<std::string_view> retry_after);

// The compact wire text of one event (keys sorted).
std::string event_json(const error_outbox::ErrorEvent& event,
                       const std::optional<std::string>& tail, bool include_logs);

struct Body {
  std::string bytes;       // {"events":[...]}
  std::size_t events = 0;  // taken from the front of the batch
};
// The events that fit into one body of at most 204,800 bytes; an oldest event too large with
// its tail goes alone without it; nothing when it does not fit even then.
std::optional<Body> build_body(const std::vector<error_outbox::OutboxEntry>& batch,
                               const std::optional<std::string>& tail, bool include_logs);

// An access token, or nothing (not signed in, refresh failed, storage error).
using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// The scrubbed tail of the agent's log; may wait for the ring.
using LogSource = std::function<std::string()>;

class ErrorUploader {
 public:
  ErrorUploader(error_outbox::ErrorOutbox outbox, std::string base_url, TokenSource token_source,
                prefs::PrefsStore prefs, LogSource log_source, boost::asio::io_context& io);
  ~ErrorUploader();

  // The passes' waits and the retry times; tests drive the passes with their own clock.
  void set_clock(std::shared_ptr<const base::Clock> clock) { clock_ = std::move(clock); }

  // Forever: wait 15 s, make one pass.
  boost::asio::awaitable<void> run();
  // One pass.
  boost::asio::awaitable<void> tick();
  // One attempt; the outcome and how many events the body held.
  boost::asio::awaitable<std::pair<SendOutcome, std::size_t>> send_batch(
      const std::vector<error_outbox::OutboxEntry>& batch, std::optional<std::string> token);
  // Applies an outcome to the queue and to the waits.
  void settle(const SendOutcome& outcome, std::size_t sent,
              const std::vector<error_outbox::OutboxEntry>& batch, base::Clock::time_point now);

  std::size_t batch_events() const { return batch_events_; }
  std::chrono::seconds backoff() const { return backoff_; }
  std::optional<base::Clock::time_point> next_attempt_at() const { return next_attempt_at_; }
  const std::string& base_url() const { return base_url_; }
  bool credentials_allowed() const { return credentials_allowed_; }

 private:
  bool reporting_disabled() const;
  void purge_after_opt_out();
  void drop_events(const std::vector<error_outbox::OutboxEntry>& batch, std::size_t count,
                   const std::string& reason);
  void remove_settled(const std::vector<error_outbox::OutboxEntry>& batch, std::size_t count);

  error_outbox::ErrorOutbox outbox_;
  std::string base_url_;
  bool credentials_allowed_;
  TokenSource token_source_;
  prefs::PrefsStore prefs_;
  LogSource log_source_;
  std::unique_ptr<http::Client> client_;
  std::string user_agent_;
  std::shared_ptr<const base::Clock> clock_ = base::system_clock();
  error_outbox::OutboxLimits limits_{};
  std::chrono::seconds backoff_ = kFirstBackoff;
  std::optional<base::Clock::time_point> next_attempt_at_;
  std::size_t batch_events_ = kFullBatch;
  std::size_t successes_since_shrink_ = 0;
};

}  // namespace client_errors::uploader
