/*
 * Checks how two catalog records are read from and written to JSON: field order, unknown and
 * repeated fields, and error texts.
 */
#include <gtest/gtest.h>

#include "profile/records.hpp"
#include "record/record.hpp"

namespace profile::dto {
namespace {

TEST(CatalogRecords, PublishReplyAndRatingBody) {
  auto published = record::from_text<PublishProfileResponseDto>(
      R"({"name":"n","scope":"s","key":"k","uuid":"u","extra":1})");
  ASSERT_TRUE(published.has_value());
  // Written in the reply's own order, which is not the package records' order.
  EXPECT_EQ(record::to_text(*published), R"({"uuid":"u","key":"k","scope":"s","name":"n"})");
  EXPECT_EQ(
      record::from_text<PublishProfileResponseDto>(R"({"uuid":"u","uuid":"v"})").error().message,
      "duplicate field `uuid`");
  // Three fields are absent; the error names key, the first missing one in the record's order.
  EXPECT_EQ(record::from_text<PublishProfileResponseDto>(R"({"uuid":"u"})").error().message,
            "missing field `key`");
  // An array is read by position, so it needs all four elements.
  EXPECT_EQ(record::from_text<PublishProfileResponseDto>(R"(["u","k"])").error().message,
            "invalid length 2, expected struct PublishProfileResponseDto with 4 elements");
  EXPECT_EQ(record::to_text(RateProfileRequest{.stars = 4}), R"({"stars":4})");
}

}  // namespace
}  // namespace profile::dto
