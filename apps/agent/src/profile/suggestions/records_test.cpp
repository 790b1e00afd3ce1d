/*
 * Writes a suggestion event as text and checks the parts that its readers depend on.
 */
#include "profile/suggestions/records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"

namespace {

using profile::testing::written;

TEST(SuggestionRecords, NullsAndTimesAsTheInterfaceReadsThem) {
  profile::suggestions::Suggestion s;
  // JSON has no NaN, so a confidence that is not a number must come out as null to keep the text
  // parseable.
  s.confidence = std::nan("");
  s.created_at = "2025-03-01T09:30:00+00:00";
  std::string sw =
      written(profile::suggestions::SuggestionEvent{profile::suggestions::SuggestionCreated{s}});
  EXPECT_NE(sw.find("\"confidence\":null"), std::string::npos);
  EXPECT_NE(sw.find("\"created_at\":\"2025-03-01T09:30:00+00:00\""), std::string::npos);
  EXPECT_NE(sw.find("\"type\":\"SuggestionCreated\""), std::string::npos);
}

}  // namespace
