#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_lines_testing.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"
#include "server/session.hpp"

namespace server {
namespace {

using nlohmann::json;

std::string reference(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The wire text is the exact text of the JSON library's own writer for every value but a float
// and the values the agent never sends (a binary value, the discarded value: null).
TEST(WireText, MatchesTheLibraryWriterByteForByte) {
  const std::vector<json> cases = {
      json(),
      json(true),
      json(false),
      json(0),
      json(-1),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(""),
      json("plain"),
      json("Принтер «Вторник» 🖨"),
      json("quote \" backslash \\ slash /"),
      json("controls \b\f\n\r\t \x01 \x1f and DEL \x7f"),
      json("overlong \xc0\xaf, surrogate \xed\xa0\x80, past max \xf4\x90\x80\x80"),
      json("cut \xe2\x82"),
      json("lone continuation \x80 and \xff"),
      json::array(),
      json::object(),
      json::parse(R"({"b":[1,2.5,{"x":null}],"a":{"":"","k\u00e9y":[[]]},"z":"ok"})"),
      json{{"ключ \xff", json::array({json::object(), -7, "v"})}},
  };
  for (const auto& value : cases) {
    EXPECT_EQ(to_wire(value), reference(value)) << reference(value);
  }
  EXPECT_EQ(to_wire(json::binary({1, 2, 3})), "null");
  EXPECT_EQ(to_wire(json(json::value_t::discarded)), "null");
}

// Floats take the tree's own layout, wherever they stand: shortest round trip, always a point or
// an exponent, positional from 1e-5 up to 1e16, a signed exponent outside.
TEST(WireText, FloatsTakeTheTreeLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e300, "1e+300"},
      {-123.456, "-123.456"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_wire(json(c.value)), c.text) << c.text;
  }
  EXPECT_EQ(to_wire(json{{"p", json::array({0.00001, 1})}, {"t", 1.5e-7}}),
            R"({"p":[0.00001,1],"t":1.5e-7})");
}

TEST(WireText, RandomBytesInKeysAndStringsMatchTheLibraryWriter) {
  std::mt19937 rng(20261217);
  // Mostly bytes around the UTF-8 boundaries, so that well-formed and broken sequences mix.
  const std::string alphabet =
      "a\"\\\x01\x1f\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0\xf1"
      "\xf3\xf4\xf5\xff";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    json value{{text, text}, {"list", json::array({text})}};
    ASSERT_EQ(to_wire(value), reference(value)) << round;
  }
}

// Every writer of JSON text in the tree, and the lossy copy, give one answer for one broken
// text: each maximal invalid prefix (a cut four-byte, a cut three-byte, a lone lead) is one
// U+FFFD, and a U+FFFD that was there stays one.
TEST(WireText, EveryWriterReplacesInvalidUtf8Alike) {
  const std::string broken = "a\xF0\x9F\x98\xE2\x82\xC3z \xEF\xBF\xBD \x80\xFF";
  const std::string fixed = "a\uFFFD\uFFFD\uFFFDz \uFFFD \uFFFD\uFFFD";
  const std::string quoted = "\"" + fixed + "\"";
  ASSERT_EQ(fixed, std::string("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz \xEF\xBF\xBD "
                               "\xEF\xBF\xBD\xEF\xBF\xBD"));

  EXPECT_EQ(base::utf8_lossy(broken), fixed);
  std::string appended;
  base::append_json_string(appended, broken);
  EXPECT_EQ(appended, quoted);
  EXPECT_EQ(record::quoted(broken), quoted);
  EXPECT_EQ(record::to_compact(json(broken)), quoted);
  EXPECT_EQ(record::to_indented(json::array({broken})), "[\n  " + quoted + "\n]");
  EXPECT_EQ(to_wire(json{{broken, broken}}), "{" + quoted + ":" + quoted + "}");
  EXPECT_EQ(reference(json(broken)), quoted);

  base::log::LogLines log;
  base::log::set_sink_for_testing(&base::log::LogLines::sink, &log);
  base::log::info(broken, {{"field", broken}});
  base::log::set_sink_for_testing(nullptr, nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count("\"message\":" + quoted), 1u) << log.lines()[0];
  EXPECT_EQ(log.count("\"field\":" + quoted), 1u) << log.lines()[0];
}

TEST(WireText, AppendsAfterWhatTheTextHolds) {
  std::string out = "prefix:";
  append_wire(out, json{{"a", 1}});
  EXPECT_EQ(out, R"(prefix:{"a":1})");
}

}  // namespace
}  // namespace server
