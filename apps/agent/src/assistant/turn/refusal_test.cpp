// Failed model calls as the failure the person sees.
#include "assistant/turn/refusal.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_lines_testing.hpp"

namespace assistant::turn {
namespace {

using nimbusway::NimbusWayError;
using Code = core::AssistantFailureCode;

// sys_days counts in UTC, so the result does not depend on the time zone of the machine running
// the test.
std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(RefusalTest, KnownRefusalsAndTheirLimits) {
  // The last second of a year makes the next midnight change the day, the month and the year at
  // once.
  const auto now = at(2026, 12, 31, 23, 59, 59);
  struct Case {
    NimbusWayError error;
    FailedOutcome want;
  };
  // 400 characters are more than the limit of 300, so the case that uses this text expects it cut
  // to 300.
  const std::string long_message(400, 'm');
  // Besides the plain matches, the table covers empty strings, which count as absent: an empty
  // message gives the default text and an empty feature gives no feature. The daily limit case
  // sends the message "x" and expects it to be ignored.
  const Case cases[] = {
      {NimbusWayError::not_signed_in(), {Code::NotSignedIn, "not signed in to Vantrel", {}}},
      {NimbusWayError::server(402, R"({"error":"ai_limit_reached","reset_at":"R","plan":"P"})"),
       {Code::MonthlyLimit, "the monthly AI limit is used up",
        core::QuotaLimitInfo{"R", "P", {}, {}}}},
      {NimbusWayError::server(
           402, R"({"error":"feature_required","message":"","feature":"","upgrade_url":"U"})"),
       {Code::FeatureRequired, "the plan does not include this",
        core::QuotaLimitInfo{{}, {}, {}, "U"}}},
      {NimbusWayError::server(402,
                              R"({"error":"feature_required","message":")" + long_message + "\"}"),
       {Code::FeatureRequired, std::string(300, 'm'), core::QuotaLimitInfo{}}},
      {NimbusWayError::server(429, R"({"error":"daily_limit","message":"x"})"),
       {Code::Limit, "the daily limit of assistant turns is used up",
        core::QuotaLimitInfo{"2027-01-01T00:00:00Z", {}, {}, {}}}},
      {NimbusWayError::server(429, R"({"error":"rate_limited"})"),
       {Code::RateLimited, "too many AI requests in a row (rate_limited)", {}}},
      {NimbusWayError::server(503, R"({"error":"ai_unavailable"})"),
       {Code::Unavailable, "the AI service is temporarily unavailable (ai_unavailable)", {}}},
  };
  // The error's text is printed on a mismatch, since the loop alone would not tell which case
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(outcome_for_model_error(c.error, now), c.want) << c.error.text();
}

TEST(RefusalTest, OtherFailuresAreProviderFailuresAndLogged) {
  base::log::LogLines log;
  // The sink gets a pointer to the local `log`, so it has to be removed before `log` goes out of
  // scope. The checks in between are EXPECTs, which do not return early, so a failed one cannot
  // skip the removal.
  base::log::set_sink_for_testing(&base::log::LogLines::sink, &log);
  const auto now = at(2026, 6, 1, 12, 0, 0);
  // The code differs from the known one only in its capital R, and that is enough to make it a
  // provider failure.
  auto cased =
      outcome_for_model_error(NimbusWayError::server(429, R"({"error":"Rate_limited"})"), now);
  EXPECT_EQ(cased.code, Code::Provider);
  const std::string body(2000, 'b');
  auto big = outcome_for_model_error(NimbusWayError::server(500, body), now);
  EXPECT_EQ(big.code, Code::Provider);
  // The text is plain ASCII, so cutting by bytes here gives the same result as cutting by
  // characters.
  EXPECT_EQ(big.message, NimbusWayError::server(500, body).text().substr(0, 300));
  EXPECT_FALSE(big.limit);
  // A decode error is not a server error, so it is never matched against the refusals and its text
  // becomes the message unchanged.
  auto decode =
      outcome_for_model_error(NimbusWayError::decode("stream ended without a done frame"), now);
  EXPECT_EQ(decode.message, "decode error: stream ended without a done frame");
  base::log::set_sink_for_testing(nullptr, nullptr);
  EXPECT_EQ(log.count("assistant: model call failed"), 3u);
  // A run of 1000 letters in the log is longer than any message an outcome can carry, which shows
  // that the log gets more than the shortened text.
  EXPECT_EQ(log.count(std::string(1000, 'b')), 1u);
}

}  // namespace
}  // namespace assistant::turn
