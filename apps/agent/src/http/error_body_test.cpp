/*
 * Runs json_error_field over a table of bodies, good and bad, comparing each result with the
 * expected text or none.
 */
#include "http/error_body.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorBody, TheErrorMemberWhenItIsAText) {
  struct Case {
    std::string_view body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"error":"quota exceeded"})", "quota exceeded"},
      {R"( {"detail":1, "error":"нет места"} )", "нет места"},
      {R"({"error":5})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT_EQ goes on after a failure, and the streamed body tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(http::json_error_field(c.body), c.expected) << c.body;
}

}  // namespace
