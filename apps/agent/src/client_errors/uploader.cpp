/*
 * Sends queued error events in batches from one endless task. Each pass of run() calls tick, which
 * honours the opt-out and the waiting time, takes a batch, sends it with a bearer or anonymously,
 * and gives the outcome to settle. settle alone decides whether events leave the outbox, how long
 * to wait and how large the next batch may be. This state has no lock, so passes must not overlap.
 * Events that were not settled stay in the outbox for a later pass.
 */
#include "client_errors/uploader.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "endpoint/build_info.hpp"
#include "http/client.hpp"
#include "record/json.hpp"

namespace client_errors::uploader {
namespace {

inline const base::log::Logger kLog{"vantrel_revazi_agent::client_errors::uploader"};

// Used when a 429 reply has no Retry-After header or one that cannot be read as a number.
constexpr std::chrono::seconds kDefaultRetryAfter{60};
// 11 bytes before the events and 2 after them; it must match the literals in build_body.
constexpr std::size_t kFrameBytes = 13;  // {"events":[ and ]}

// The request paths start with a slash, so one left at the end of the base URL would be doubled.
std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Compares the wait with the room left before the clock's maximum, so the sum cannot overflow. A
// negative wait or one that does not fit gives now, that is, no wait.
base::Clock::time_point add_wait(base::Clock::time_point now, std::chrono::seconds wait) {
  if (wait.count() < 0 || std::chrono::duration_cast<base::Clock::duration>(wait) >
                              base::Clock::time_point::max() - now) {
    return now;
  }
  return now + wait;
}

}  // namespace

// Reads only a whole number of seconds; the date form of Retry-After contains letters and so gives
// the default.
std::chrono::seconds retry_after_wait(std::optional<std::string_view> header) {
  if (!header) return kDefaultRetryAfter;
  std::string_view text = *header;
  for (char c : text) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return kDefaultRetryAfter;
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // One leading plus is accepted: "+5" gives 5 seconds, while "+" and "++5" give the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultRetryAfter;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 still fits and is cut to
    // kLongWait below, but 18446744073709551616 does not and gives the 60-second default.
    if (value > (UINT64_MAX - digit) / 10) return kDefaultRetryAfter;
    value = value * 10 + digit;
  }
  return std::chrono::seconds(std::min<std::uint64_t>(value, kLongWait.count()));
}

SendOutcome classify_status(int status, std::optional<std::string_view> retry_after) {
  if (status >= 200 && status <= 299) return {OutcomeKind::Accepted};
  if (status == 401 || status == 403) return {OutcomeKind::AuthRejected};
  if (status == 404) return {OutcomeKind::NotFound};
  if (status == 408 || (status >= 500 && status <= 599)) return {OutcomeKind::Transient};
  if (status == 413) return {OutcomeKind::TooLarge};
  if (status == 429) return {OutcomeKind::RetryAfter, retry_after_wait(retry_after)};
  // Whatever is left, such as 400 or an unfollowed 302, counts as final: settle drops the events
  // instead of trying again.
  return {OutcomeKind::Rejected, {}, static_cast<std::uint16_t>(status)};
}

std::string event_json(const error_outbox::ErrorEvent& event,
                       const std::optional<std::string>& tail, bool include_logs) {
  return record::to_compact(event.to_wire_value(tail, include_logs));
}

// Packs as many leading events as fit and reports their number in Body::events. Gives nullopt only
// when the first event is too large even without the log tail.
std::optional<Body> build_body(const std::vector<error_outbox::OutboxEntry>& batch,
                               const std::optional<std::string>& tail, bool include_logs) {
  std::vector<std::string> texts;
  std::size_t size = kFrameBytes;
  for (const auto& entry : batch) {
    std::string text = event_json(entry.event, tail, include_logs);
    // From the second event on, one byte is added for the comma: texts of 100 and 200 bytes give
    // 13 + 100 = 113, then 113 + 200 + 1 = 314.
    std::size_t next = size + text.size() + (texts.empty() ? 0 : 1);
    // Stops instead of trying a smaller event further on, because settle removes the first n
    // events of the batch and the body must hold exactly those.
    if (next > kMaxBodyBytes) break;
    size = next;
    texts.push_back(std::move(text));
  }
  if (texts.empty() && !batch.empty()) {
    // The first event did not fit with the tail, so it is tried alone without it; losing the tail
    // is better than losing the event.
    std::string alone = event_json(batch.front().event, std::nullopt, include_logs);
    if (kFrameBytes + alone.size() > kMaxBodyBytes) return std::nullopt;
    texts.push_back(std::move(alone));
  }
  Body body;
  body.bytes.reserve(size);
  body.bytes = "{\"events\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) body.bytes += ',';
    body.bytes += texts[i];
  }
  body.bytes += "]}";
  body.events = texts.size();
  return body;
}

// Members are set in the order the class declares them, so base_url_ must be declared before
// credentials_allowed_, which is worked out from the trimmed URL.
ErrorUploader::ErrorUploader(error_outbox::ErrorOutbox outbox, std::string base_url,
                             TokenSource token_source, prefs::PrefsStore prefs,
                             LogSource log_source, boost::asio::io_context& io)
    : outbox_(std::move(outbox)),
      base_url_(trim_slashes(std::move(base_url))),
      credentials_allowed_(http::bearer_allowed(base_url_ + "/v1/client-errors")),
      token_source_(std::move(token_source)),
      prefs_(std::move(prefs)),
      log_source_(std::move(log_source)),
      client_(std::make_unique<http::Client>(io)),
      user_agent_(endpoint::user_agent("VantrelRevaziAgent")) {}

// Defined here, where http::Client is a complete type, as the unique_ptr needs in order to delete
// it.
ErrorUploader::~ErrorUploader() = default;

boost::asio::awaitable<void> ErrorUploader::run() {
  while (true) {
    // Sleeping first puts the first pass one interval after the start, and keeps a pass that fails
    // at once from looping without a pause.
    co_await clock_->sleep_for(kPassInterval);
    try {
      co_await tick();
    } catch (const std::exception& e) {
      // The uploader never reports its own failures as error events.
      kLog.warn("error reports: pass failed", {{"error", base::chain_text(e)}});
    }
  }
}

boost::asio::awaitable<void> ErrorUploader::tick() {
  // Taken once per pass and handed to settle, so waits count from the start of the pass and not
  // from the reply.
  const base::Clock::time_point now = clock_->now();
  // Comes before the waiting time is looked at, so a long back-off does not delay the purge after
  // an opt-out.
  if (reporting_disabled()) {
    purge_after_opt_out();
    co_return;
  }
  if (next_attempt_at_ && now < *next_attempt_at_) co_return;
  try {
    outbox_.enforce_limits(limits_, std::filesystem::file_time_type::clock::now());
  } catch (const std::exception& e) {
    // Failing to trim the outbox does not stop the pass; the queue may still be readable.
    kLog.warn("error outbox: cannot enforce limits", {{"error", base::chain_text(e)}});
  }
  std::vector<error_outbox::OutboxEntry> batch;
  try {
    batch = outbox_.take_batch(batch_events_, kMaxBodyBytes);
  } catch (const std::exception& e) {
    kLog.warn("error outbox: cannot read queue", {{"error", base::chain_text(e)}});
    co_return;
  }
  if (batch.empty()) co_return;

  // Credentials (the bearer and the log tail) go only where a bearer may travel.
  std::optional<std::string> token;
  if (credentials_allowed_ && token_source_) token = co_await token_source_();
  std::pair<SendOutcome, std::size_t> result;
  if (token) {
    result = co_await send_batch(batch, std::move(token));
    // A refused token costs one more request in the same pass, and only the anonymous outcome
    // reaches settle. The back-off for AuthRejected is therefore used only when the anonymous
    // request is refused too.
    if (result.first.kind == OutcomeKind::AuthRejected) {
      kLog.info("error reports: token refused, sending anonymously");
      result = co_await send_batch(batch, std::nullopt);
    }
  } else {
    result = co_await send_batch(batch, std::nullopt);
  }
  settle(result.first, result.second, batch, now);
}

boost::asio::awaitable<std::pair<SendOutcome, std::size_t>> ErrorUploader::send_batch(
    const std::vector<error_outbox::OutboxEntry>& batch, std::optional<std::string> token) {
  // Looked at again because the user may opt out while the token is being fetched or between the
  // two sends.
  if (reporting_disabled()) co_return std::pair{SendOutcome{OutcomeKind::OptedOut}, 0};
  // Without a token the body is built without logs, so the anonymous retry carries neither the
  // events' own logs nor the tail.
  const bool include_logs = token.has_value();
  std::optional<std::string> tail;
  if (token && log_source_) {
    bool wanted = std::any_of(batch.begin(), batch.end(),
                              [](const auto& e) { return e.event.attach_agent_log; });
    // The tail is read once per send, and only if at least one event asks for it.
    if (wanted) tail = log_source_();
  }
  auto body = build_body(batch, tail, include_logs);
  // The count of 1 makes settle drop just the first event, the one that cannot fit; the rest of
  // the batch stays queued.
  if (!body) co_return std::pair{SendOutcome{OutcomeKind::BudgetExceeded}, 1};

  http::Request request;
  request.method = "POST";
  request.url = base_url_ + (token ? "/v1/client-errors" : "/v1/client-errors/anon");
  request.headers.push_back({"User-Agent", user_agent_});
  request.headers.push_back({"X-App-Source", "VantrelRevazi"});
  request.headers.push_back({"Content-Type", "application/json"});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  request.body = std::move(body->bytes);
  request.timeout = std::chrono::seconds(30);
  // With no redirects followed, the bearer and the logs are not carried on to another address.
  request.max_redirects = 0;
  // The reply body is never read.
  request.on_body = [](std::string_view) { return true; };

  auto reply = co_await client_->send(std::move(request));
  if (!reply) {
    kLog.info("error reports not sent (network)", {{"error", reply.error().message}});
    co_return std::pair{SendOutcome{OutcomeKind::Transient}, body->events};
  }
  // body->events may be less than the batch size. Only the events really sent are settled; moving
  // the bytes out above left this count intact.
  co_return std::pair{classify_status(reply->status, reply->header("Retry-After")), body->events};
}

void ErrorUploader::settle(const SendOutcome& outcome, std::size_t sent,
                           const std::vector<error_outbox::OutboxEntry>& batch,
                           base::Clock::time_point now) {
  const std::size_t n = std::min(sent, batch.size());
  if (outcome.kind == OutcomeKind::Accepted) {
    remove_settled(batch, n);
    // After a 413 the small batch is kept until ten sends are accepted with no other outcome
    // between them; the next passes then try the full size again.
    if (batch_events_ != kFullBatch && ++successes_since_shrink_ >= 10) {
      batch_events_ = kFullBatch;
      successes_since_shrink_ = 0;
    }
    backoff_ = kFirstBackoff;
    next_attempt_at_.reset();
    return;
  }
  successes_since_shrink_ = 0;
  switch (outcome.kind) {
    case OutcomeKind::OptedOut: purge_after_opt_out(); break;
    case OutcomeKind::AuthRejected:
    case OutcomeKind::Transient:
      // The current back-off is used first and doubled afterwards, so the waits are one, two, then
      // four times kFirstBackoff, up to kMaxBackoff. An accepted batch sets it back.
      next_attempt_at_ = add_wait(now, backoff_);
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      break;
    // The server's own wait is used as it is and leaves backoff_ unchanged.
    case OutcomeKind::RetryAfter: next_attempt_at_ = add_wait(now, outcome.wait); break;
    case OutcomeKind::NotFound: next_attempt_at_ = add_wait(now, kLongWait); break;
    case OutcomeKind::TooLarge:
      // A single event cannot be split further, so it is dropped; kept, it would block the queue
      // with the same 413 each time.
      if (n <= 1) {
        drop_events(batch, n, "413 on a single event");
      } else {
        // Halves the number really sent, not the old limit: after 413s on 7 events the limit goes
        // to 3, then 1, and a further 413 drops that event. Setting the next attempt to now adds
        // no wait beyond the pass interval.
        batch_events_ = n / 2;
        kLog.info("error reports: 413, batch halved", {{"batch_events", batch_events_}});
        next_attempt_at_ = now;
      }
      break;
    case OutcomeKind::BudgetExceeded:
      drop_events(batch, n, "event exceeds the batch budget");
      break;
    case OutcomeKind::Rejected:
      drop_events(batch, n, "rejected by NimbusWay with " + std::to_string(outcome.status));
      break;
    case OutcomeKind::Accepted: break;
  }
}

bool ErrorUploader::reporting_disabled() const {
  return prefs_.snapshot().error_reporting_disabled;
}

void ErrorUploader::purge_after_opt_out() {
  try {
    // A failed purge is tried again on the next pass, as long as the opt-out is still set.
    outbox_.purge();
  } catch (const std::exception& e) {
    kLog.warn("error outbox: cannot purge after opt-out", {{"error", base::chain_text(e)}});
  }
}

void ErrorUploader::drop_events(const std::vector<error_outbox::OutboxEntry>& batch,
                                std::size_t count, const std::string& reason) {
  kLog.warn("error reports dropped from the queue", {{"count", count}, {"reason", reason}});
  remove_settled(batch, count);
}

void ErrorUploader::remove_settled(const std::vector<error_outbox::OutboxEntry>& batch,
                                   std::size_t count) {
  // Copies the first count events, cut to the batch size so that the end iterator stays in range.
  std::vector<error_outbox::OutboxEntry> settled(
      batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(count, batch.size())));
  try {
    outbox_.remove(settled);
  } catch (const std::exception& e) {
    // The events stay in the outbox after a failure here, so a later pass can send them again even
    // if they were already accepted.
    kLog.warn("error outbox: settled events not removed", {{"error", base::chain_text(e)}});
  }
}

}  // namespace client_errors::uploader
