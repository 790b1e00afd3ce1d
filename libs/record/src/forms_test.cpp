// UUIDs, date-times, form encoding, canonical JSON and setting values.
#include <set>

#include <gtest/gtest.h>

#include "record/canonical.hpp"
#include "record/datetime.hpp"
#include "record/form.hpp"
#include "record/json.hpp"
#include "record/setting_value.hpp"
#include "record/uuid.hpp"

namespace record {
namespace {

TEST(RecordUuidText, FourFormsInEitherCaseAreOneValue) {
  auto a = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(a.has_value());
  for (std::string_view s :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(Uuid::parse(s), a) << s;
  }
  EXPECT_EQ(a->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// Pins the exact wording and numbering: character positions count from 1 and include an opening
// brace, hence 36 and 37, while groups count from 0.
TEST(RecordUuidText, FaultsNameWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 37"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c81",
       "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

TEST(RecordUuidMake, V4IsRandomAndV7IsOrderedWithinTheProcess) {
  auto a = Uuid::v4();
  auto b = Uuid::v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4);
  // The top two bits of byte 8 hold the variant and must be binary 10.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  Uuid prev = Uuid::v7();
  EXPECT_EQ(prev.version(), 7);
  // A version 7 timestamp has millisecond resolution, and a tight loop can make many values within
  // one millisecond. Strict ordering therefore needs more than the clock.
  for (int i = 0; i < 10'000; ++i) {
    Uuid next = Uuid::v7();
    ASSERT_LT(prev, next);
    ASSERT_EQ(next.bytes[8] & 0xC0, 0x80);
    prev = next;
  }
}

TEST(RecordDateTimeText, ReadsAnyOffsetAndWritesUtc) {
  auto t = DateTime::parse_rfc3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->to_rfc3339(), "2024-05-01T10:00:00Z");
  // A space as separator and a lower-case z are accepted, and the result equals the value read
  // with an offset, because only the UTC instant is kept.
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01 10:00:00z"), t);
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01").error(), "premature end of input");
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01T10:00:00Zx").error(), "trailing input");
  EXPECT_EQ(DateTime::parse_rfc3339("2024-02-30T10:00:00Z").error(), "input is out of range");
  EXPECT_EQ(DateTime::parse_rfc3339("2024-05-01X10:00:00Z").error(),
            "input contains invalid characters");
  // 1714557600 is 2024-05-01T10:00:00Z. The default fraction grows in steps of three digits, so
  // 250 ms prints as ".250", not ".25".
  auto frac = DateTime::from_unix(1714557600, 250'000'000);
  EXPECT_EQ(frac.to_rfc3339(), "2024-05-01T10:00:00.250Z");
  EXPECT_EQ(DateTime::from_unix(1714557600, 1'000).to_rfc3339(), "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(DateTime::from_unix(1714557600, 1).to_rfc3339(), "2024-05-01T10:00:00.000000001Z");
  EXPECT_EQ(DateTime::from_unix(1714557600).to_rfc3339(DateTime::Fraction::Millis, false),
            "2024-05-01T10:00:00.000+00:00");
  // The nanoseconds run forward from second -1, so this is half a second before 1970.
  EXPECT_EQ(DateTime::from_unix(-1, 500'000'000).to_rfc3339(), "1969-12-31T23:59:59.500Z");
}

TEST(RecordFormEncoding, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(form_urlencode(" pla "), "+pla+");
  EXPECT_EQ(form_pair("gcode_sha256", "a,b"), "gcode_sha256=a%2Cb");
  // The tilde is escaped, although general URL encoding leaves it alone, and é becomes two escapes
  // because it is two bytes in UTF-8.
  EXPECT_EQ(form_urlencode("aZ09*-._~/é"), "aZ09*-._%7E%2F%C3%A9");
}

TEST(RecordCanonicalJson, OneTextForEverySpellingAndNoFloats) {
  auto a = to_canonical_string(*parse("{\"b\":1,\"a\":[true,null,\"x\"]}"));
  auto b = to_canonical_string(*parse(" { \"a\" : [ true , null , \"x\" ] , \"b\" : 1 } "));
  EXPECT_EQ(a, "{\"a\":[true,null,\"x\"],\"b\":1}");
  EXPECT_EQ(a, b);
  // Keys sort by character code: upper case before lower case, and a prefix before the longer key.
  EXPECT_EQ(to_canonical_string(*parse("{\"ab\":1,\"a\":2,\"Z\":3}")),
            "{\"Z\":3,\"a\":2,\"ab\":1}");
  EXPECT_EQ(to_canonical_string(*parse("\"l\\n\\\"\\u001f é /\"")), "\"l\\n\\\"\\u001f é /\"");
  // The second number is the largest unsigned 64-bit value; it must keep its digits and not pass
  // through a signed or floating type.
  EXPECT_EQ(to_canonical_string(*parse("[-5,18446744073709551615,0]")),
            "[-5,18446744073709551615,0]");
  // A whole number written as 1.0 is still refused. The message quotes the number as spelled, also
  // when it is nested.
  EXPECT_EQ(to_canonical_string(*parse("1.0")).error(), "canonical-json forbids float values: 1.0");
  EXPECT_EQ(to_canonical_string(*parse("{\"a\":[1,{\"b\":1e300}]}")).error(),
            "canonical-json forbids float values: 1e300");
}

TEST(RecordSettingValueForms, ReadByFormOrderAndWrittenInTheirLayout) {
  struct Case {
    std::string_view in;
    std::string_view out;
    // The expected variant position: 0 bool, 1 integer, 2 float, 3 string, 4 list. One above the
    // signed 64-bit maximum falls to float, and so does -0, whose sign an integer cannot hold.
    int index;
  } cases[] = {
      {"true", "true", 0},
      {"1", "1", 1},
      {"1.0", "1.0", 2},
      {"\"1\"", "\"1\"", 3},
      {"[1]", "[1]", 4},
      {"9223372036854775807", "9223372036854775807", 1},
      {"9223372036854775808", "9.223372036854776e+18", 2},
      {"-9223372036854775808", "-9223372036854775808", 1},
      {"2e3", "2000.0", 2},
      {"-0", "-0.0", 2},
      {"[1, \"a\", [true, 2.5]]", "[1,\"a\",[true,2.5]]", 4},
      {"1e16", "1e+16", 2},
      {"\"l\\nt\\t q\\\" \\u0001 /\"", "\"l\\nt\\t q\\\" \\u0001 /\"", 3},
  };
  for (const auto& c : cases) {
    auto v = SettingValue::from_text(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
    EXPECT_EQ(static_cast<int>(v->v.index()), c.index) << c.in;
    EXPECT_EQ(v->to_compact(), c.out) << c.in;
    // Writing directly and writing through a generic value must give the same text.
    EXPECT_EQ(to_compact(v->to_value()), c.out) << c.in;
  }
  // Null has no variant of its own, so it is refused even inside a list, as are objects.
  for (std::string_view bad : {"null", "{}", "[1, null]"}) {
    EXPECT_EQ(SettingValue::from_value(*parse(bad)).error(),
              "data did not match any variant of untagged enum SettingValue");
  }
  // JSON has no NaN, so it is written as null. That does not read back, since null is refused
  // above.
  EXPECT_EQ(SettingValue(NAN).to_compact(), "null");
  EXPECT_TRUE(SettingValue(NAN).to_value().is_null());
  auto map = setting_values_from_text("{\"a\": 1, \"a\": 2}");
  ASSERT_TRUE(map.has_value());
  // For a repeated key the last value wins.
  EXPECT_EQ(map->at("a"), SettingValue(2));
}

}  // namespace
}  // namespace record
