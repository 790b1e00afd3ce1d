/*
 * Pins down how JSON text is read, written and compared, mostly through tables of inputs with the
 * exact text or error expected. The reading tests cover number kinds, repeated keys, the nesting
 * limit and error positions. The writing tests cover key order, escapes, indentation and the
 * layouts of doubles. Small record types appear where a limit or a skipped member has to be seen
 * through a record read rather than a plain parse.
 */
#include "record/json.hpp"

#include <gtest/gtest.h>

#include "record/number.hpp"
#include "record/record.hpp"

namespace record {
namespace {

TEST(RecordJsonRead, NumbersKeepTheKindTheyWereWrittenIn) {
  EXPECT_TRUE(parse("1")->is_number_unsigned());
  EXPECT_TRUE(parse("-1")->is_number_integer());
  EXPECT_TRUE(parse("1.0")->is_number_float());
  EXPECT_TRUE(parse("2e3")->is_number_float());
  // This is 2 to the power 64, one more than an unsigned 64-bit integer holds, so it falls back to
  // a double.
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero->is_number_float());
  // An integer zero has no sign, so -0 must be read as a double to keep it.
  EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

TEST(RecordJsonRead, TypedEqualityTellsIntegersFromFloats) {
  EXPECT_FALSE(typed_equal(*parse("1"), *parse("1.0")));
  EXPECT_FALSE(typed_equal(*parse("[1]"), *parse("[1.0]")));
  EXPECT_TRUE(
      typed_equal(*parse("{\"a\":[1,{\"b\":null}]}"), *parse("{ \"a\" : [1, {\"b\": null}] }")));
  EXPECT_TRUE(typed_equal(Value(5), Value(5u)));  // a signed 5 made in code is the integer 5
  // Both have the same 64 bits, so a comparison that cast without looking at the sign would call
  // them equal.
  EXPECT_FALSE(typed_equal(Value(-1), Value(18446744073709551615u)));
}

TEST(RecordJsonRead, RepeatedKeyKeepsTheLastValue) {
  EXPECT_EQ(to_compact(*parse("{\"a\": 1, \"a\": 2}")), "{\"a\":2}");
}

TEST(RecordJsonRead, MemberTextIsTheValueAsWritten) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> id;
  };
  // The cases cover the slice's exact edges, a nested "id" that must not count, a brace inside a
  // string, a repeated key, and documents refused for their root, their tail or a missing end.
  const Case cases[] = {
      {R"({"id":1e3})", "1e3"},
      {R"( { "a" : [1, {"id": 2}], "id" :  -0.0  , "b":"}" } )", "-0.0"},
      {R"({"id":{"k":[1]}})", R"({"k":[1]})"},
      {R"({"i\u0064":1.50})", "1.50"},  // keys are compared decoded, as the reader keeps them
      {R"({"id":1,"id":2.5})", "2.5"},
      {R"({"ids":1})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":1} x)", std::nullopt},
      {R"({"id":1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_text(c.text, "id"), c.id) << c.text;
}

TEST(RecordJsonWrite, ANumberAsWrittenKeepsItsText) {
  const Value id = number_as_written("18446744073709551616");
  EXPECT_EQ(number_written_text(id), "18446744073709551616");
  // The first number is too large for an integer and would lose digits as a double, yet comes out
  // unchanged. The second is an ordinary double and takes the usual layout, 1000.0.
  EXPECT_EQ(to_compact(Value{{"id", id}, {"n", 1e3}}), R"({"id":18446744073709551616,"n":1000.0})");
  EXPECT_EQ(number_written_text(Value("18446744073709551616")), std::nullopt);
  // A binary value without the subtype isn't a number's text, even though its byte is a digit.
  EXPECT_EQ(number_written_text(Value::binary({'1'})), std::nullopt);
}

TEST(RecordJsonRead, NestingStopsAtTheLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  // The column is that of the 128th bracket, the first one past the limit of 127.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

// The reader has to stop at the limit while it goes down. If it recursed through the input first,
// the stack would run out before an error could be returned.
TEST(RecordJsonRead, AMillionNestedBracketsFailWithTheLimitNotTheStack) {
  std::string deep(1'000'000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

struct Url {
  std::string url;
  static const Shape& record_shape() {
    static const auto s = Shape::record<Url>("Url", {field("url", &Url::url)});
    return s;
  }
};

TEST(RecordJsonRead, AnIgnoredMemberMayNestDeeperThanTheLimitWithoutRecursion) {
  // Nobody reads the skipped value, so only its syntax counts.
  std::string skipped = std::string(500'000, '[') + std::string(500'000, ']');
  auto r = from_text<Url>("{\"skip\":" + skipped + ",\"url\":\"u\"}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->url, "u");
  // The brackets are never closed, so the brace arrives where an element's value should begin. The
  // fault is therefore one of syntax, not of depth.
  auto bad = from_text<Url>("{\"skip\":" + std::string(500'000, '[') + "}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "expected value");
}

// Columns count from 1 in bytes. The bad byte 0xff is reported at column 3, the closing quote,
// because the string is checked once it has been read to its end. Empty input has no byte to point
// at and gives column 0.
TEST(RecordJsonRead, ErrorsNameLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(RecordJsonWrite, CompactSortsKeysAndEscapesOnlyWhatItMust) {
  Value v = Value::object();
  v["state"] = "idle";
  v["printer_id"] = "p";
  v["error"] = "line\nbreak \"q\" \x01 / é";
  EXPECT_EQ(
      to_compact(v),
      "{\"error\":\"line\\nbreak \\\"q\\\" \\u0001 / é\",\"printer_id\":\"p\",\"state\":\"idle\"}");
  // Keys sort by bytes: Z (0x5A) comes before a (0x61), and "a" followed by a zero byte falls
  // between "a" and "ab".
  EXPECT_EQ(to_compact(Value::parse("{\"Z\":1,\"a\":2,\"ab\":3,\"a\\u0000\":4}")),
            "{\"Z\":1,\"a\":2,\"a\\u0000\":4,\"ab\":3}");
}

// The pairs sit on both sides of each switch of layout: 0.00001 is positional and 1e-6 is not,
// 1e15 is positional and 1e16 is not. The float 0.8f shows the digits it gains when widened to a
// double.
TEST(RecordJsonWrite, DoublesTakeTheJsonLayout) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0.1, "0.1"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {NAN, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(Value(c.v)), c.text) << c.v;
}

TEST(RecordJsonWrite, IndentedUsesTwoSpacesAndNoFinalNewline) {
  auto v = parse("{\"b\":[1,[]],\"a\":{},\"c\":{\"d\":null}}");
  EXPECT_EQ(
      to_indented(*v),
      "{\n  \"a\": {},\n  \"b\": [\n    1,\n    []\n  ],\n  \"c\": {\n    \"d\": null\n  }\n}");
}

// Some values take different forms in each layout. 1e16 is 1e16 in debug form but 1e+16 in JSON,
// and 0.00005 is 5e-5 in debug form where JSON keeps it positional.
TEST(RecordNumberLayouts, ErrorTextDebugAndSignedDeltaForms) {
  EXPECT_EQ(plain_double(300), "300");
  EXPECT_EQ(plain_double(0.05), "0.05");
  EXPECT_EQ(plain_double(1e20), "100000000000000000000");
  EXPECT_EQ(plain_double(301.5), "301.5");
  EXPECT_EQ(debug_double(300), "300.0");
  EXPECT_EQ(debug_double(1e16), "1e16");
  EXPECT_EQ(debug_double(0.00005), "5e-5");
  EXPECT_EQ(debug_double(1e300), "1e300");
  EXPECT_EQ(signed_delta(5), "+5");
  EXPECT_EQ(signed_delta(2.5), "+2.5");
  EXPECT_EQ(signed_delta(-10), "-10");
  EXPECT_EQ(signed_delta(0), "+0");
}

}  // namespace
}  // namespace record

namespace record {
namespace {

TEST(RecordDebugText, QuotesAndEscapesWhatCannotBeSeen) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The length is given because the text starts with a zero byte, which would otherwise end it.
  // The seven bytes are the zero, 0x01, a space, two for é and two for U+0085, a control
  // character.
  EXPECT_EQ(debug_quoted(std::string("\0\x01 é\xc2\x85", 7)), "\"\\0\\u{1} é\\u{85}\"");
  EXPECT_EQ(debug_quoted("'/"), "\"'/\"");
}

}  // namespace
}  // namespace record

namespace record {
namespace {

TEST(RecordDepth, ARecordReadFromTextCountsItsOwnLevel) {
  // The list is level 1; 126 more levels make 127, the most a document may hold.
  std::string ok = "[" + std::string(126, '[') + std::string(126, ']') + "]";
  EXPECT_TRUE(from_text<std::vector<Value>>(ok).has_value());
  // One outer bracket and 127 inner ones make 128 levels, one too many.
  std::string deep = "[" + std::string(127, '[') + std::string(127, ']') + "]";
  auto r = from_text<std::vector<Value>>(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace record
