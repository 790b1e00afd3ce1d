/*
 * Turns the error of a failed model call into the outcome shown to the person. A missing sign-in
 * is answered first; a server error then has its status and JSON body matched against the known
 * refusals, and whatever is not recognised falls through to a provider failure. Only that last
 * path writes a log line. The current time is passed in and used just for the reset of the daily
 * limit, which keeps the result repeatable.
 */
#include "assistant/turn/refusal.hpp"

#include <fmt/format.h>

#include "assistant/turn/text.hpp"
#include "base/log.hpp"
#include "record/json.hpp"

namespace assistant::turn {

namespace {

const base::log::Logger kRefusalLog{"vantrel_revazi_agent::assistant::turn"};

using Code = core::AssistantFailureCode;

// A key counts only as a non-empty string.
std::optional<std::string> text_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // The order of the checks matters: get_ref throws on a value of another type, so it may run only
  // after is_string.
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string next_utc_midnight(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Cutting to the day and adding one always lands on a later day, even when `now` is midnight
  // itself. The conversion to a calendar date carries over months and years: 2026-12-31 23:59:59
  // gives 2027-01-01T00:00:00Z.
  const year_month_day day{floor<days>(now) + days(1)};
  return fmt::format("{:04}-{:02}-{:02}T00:00:00Z", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// A refusal is known only when the status and the "error" text both match, case included. A body
// that is not a JSON object, or has no such text, gives nullopt, and the caller then treats the
// error as a provider failure.
std::optional<FailedOutcome> refusal(std::uint16_t status, const std::string& body,
                                     std::chrono::system_clock::time_point now) {
  auto parsed = record::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto error = text_of(*parsed, "error");
  if (!error) return std::nullopt;
  const auto& b = *parsed;
  // The service's own message wins; the fallback steps in when it is absent, empty or not a
  // string. Either one is cut to the length limit.
  auto message_or = [&](const char* fallback) {
    return first_chars(text_of(b, "message").value_or(fallback), kFailureMessageChars);
  };
  if (status == 402 && *error == "ai_limit_reached") {
    // The limit details are filled by position: reset time, plan, feature, upgrade link. A key the
    // body lacks stays an empty optional.
    return FailedOutcome{Code::MonthlyLimit, message_or("the monthly AI limit is used up"),
                         core::QuotaLimitInfo{text_of(b, "reset_at"), text_of(b, "plan"),
                                              std::nullopt, text_of(b, "upgrade_url")}};
  }
  if (status == 402 && *error == "feature_required") {
    return FailedOutcome{Code::FeatureRequired, message_or("the plan does not include this"),
                         core::QuotaLimitInfo{std::nullopt, std::nullopt, text_of(b, "feature"),
                                              text_of(b, "upgrade_url")}};
  }
  if (status == 429 && *error == "daily_limit") {
    // Neither the message nor a reset time is taken from the body here; the text is fixed and the
    // reset is computed from `now`.
    return FailedOutcome{Code::Limit, "the daily limit of assistant turns is used up",
                         core::QuotaLimitInfo{next_utc_midnight(now), {}, {}, {}}};
  }
  if (status == 429 && *error == "rate_limited") {
    return FailedOutcome{Code::RateLimited, "too many AI requests in a row (rate_limited)", {}};
  }
  if (status == 503 && *error == "ai_unavailable") {
    return FailedOutcome{
        Code::Unavailable, "the AI service is temporarily unavailable (ai_unavailable)", {}};
  }
  return std::nullopt;
}

}  // namespace

FailedOutcome outcome_for_model_error(const nimbusway::NimbusWayError& error,
                                      std::chrono::system_clock::time_point now) {
  using Kind = nimbusway::NimbusWayError::Kind;
  if (error.kind() == Kind::NotSignedIn) {
    return FailedOutcome{Code::NotSignedIn, "not signed in to Vantrel", {}};
  }
  if (error.kind() == Kind::Server) {
    if (auto known = refusal(error.status(), error.detail(), now)) return *known;
  }
  const std::string text = error.text();
  kRefusalLog.warn("assistant: model call failed", {{"error", text}});
  // The log line above carries the full text, while the outcome keeps only its first 300
  // characters.
  return FailedOutcome{Code::Provider, first_chars(text, kFailureMessageChars), {}};
}

}  // namespace assistant::turn
