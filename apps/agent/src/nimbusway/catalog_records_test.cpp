/*
 * Pins the catalog's wire format without a network: how records are read and written as JSON text,
 * and how values are encoded for a path. The expected strings are compared whole, so key order and
 * error wording are part of what is held fixed.
 */
#include <gtest/gtest.h>

#include "nimbusway/catalog_client.hpp"
#include "nimbusway/replies.hpp"
#include "record/record.hpp"

namespace nimbusway {
namespace {

TEST(CatalogRecords, PublishReplyAndRatingBody) {
  // The input is in another order than the output and has an unknown "extra", which is dropped
  // without an error.
  auto published = record::from_text<PublishProfileResponseDto>(
      R"({"name":"n","scope":"s","key":"k","uuid":"u","extra":1})");
  ASSERT_TRUE(published.has_value());
  // Written in the reply's own order, which is not the package records' order.
  EXPECT_EQ(record::to_text(*published), R"({"uuid":"u","key":"k","scope":"s","name":"n"})");
  EXPECT_EQ(
      record::from_text<PublishProfileResponseDto>(R"({"uuid":"u","uuid":"v"})").error().message,
      "duplicate field `uuid`");
  // Three fields are missing here; the message names only the first in the record's order.
  EXPECT_EQ(record::from_text<PublishProfileResponseDto>(R"({"uuid":"u"})").error().message,
            "missing field `key`");
  // An array is judged by its length against the record's four fields.
  EXPECT_EQ(record::from_text<PublishProfileResponseDto>(R"(["u","k"])").error().message,
            "invalid length 2, expected struct PublishProfileResponseDto with 4 elements");
  EXPECT_EQ(record::to_text(RateProfileRequest{.stars = 4}), R"({"stars":4})");
  // Absent optional members of a publication stay out of its body.
  PublishProfileRequest body{.name = "PLA"};
  body.presets.push_back({.preset_uuid = "p",
                          .kind = "filament",
                          .role = "primary",
                          .source = "user",
                          .name = "PLA",
                          .content = record::Value::object()});
  EXPECT_EQ(record::to_text(body),
            R"({"name":"PLA","presets":[{"preset_uuid":"p","kind":"filament","role":"primary",)"
            R"("source":"user","name":"PLA","content":{}}]})");
}

TEST(CatalogRequests, PathValuesStayOneSegment) {
  EXPECT_EQ(path_segment("0b8e7a52-1111-4c1d-9e2a-5d8b0f4a1c11"),
            "0b8e7a52-1111-4c1d-9e2a-5d8b0f4a1c11");
  // Dots inside a longer value stay plain, since the encoded slashes already keep it one segment.
  EXPECT_EQ(path_segment("a/../b?c#d"), "a%2F..%2Fb%3Fc%23d");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  // A percent sign is encoded too, so an already encoded value would be encoded a second time.
  EXPECT_EQ(path_segment("bed model~%"), "bed%20model~%25");
}

}  // namespace
}  // namespace nimbusway
