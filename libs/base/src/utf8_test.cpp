#include "base/utf8.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // no-break space, ideographic space, LS
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},               // zero-width space is not white space
      {" \xFF ", "\xFF"},  // invalid bytes are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8, CountsCodePointsWithInvalidPrefixesAsOne) {
  EXPECT_EQ(count_code_points("абв"), 3u);
  EXPECT_EQ(count_code_points("a\xF0\x9F\x98\x80"), 2u);
  // A truncated four-byte sequence is one replacement; the following ASCII still counts.
  EXPECT_EQ(count_code_points("\xF0\x9F\x98"
                              "a"),
            2u);
  std::size_t i = 0;
  EXPECT_EQ(next_code_point("\xED\xA0\x80", i), U'\xFFFD');  // surrogates are invalid
  EXPECT_EQ(i, 1u);
}

TEST(Utf8, PrefixEndsOnCharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("жжж", 5), "жж");
  EXPECT_EQ(utf8_prefix("жжж", 1), "");
}

// An excerpt is the text itself up to the bound, else its longest whole-character prefix within
// the bound and an ellipsis: a cut never splits a character.
TEST(Utf8, ExcerptCutsOnACharacterBoundaryAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string excerpt;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xe2\x80\xa6"},
      {"жжж", 5, "жж\xe2\x80\xa6"},
      {"\xF0\x9F\x98\x80x", 3, "\xe2\x80\xa6"},
      {"ab\xF0\x9F\x98\x80", 5, "ab\xe2\x80\xa6"},
      {"\xFF\xFF\xFF", 2, "\xFF\xFF\xe2\x80\xa6"},  // invalid bytes stand as one each
      {std::string(8, '\x80'), 5, std::string(5, '\x80') + "\xe2\x80\xa6"},  // no lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.excerpt) << c.text;
  const std::string long_text(1 << 20, 'x');
  EXPECT_EQ(excerpt(long_text), std::string(kExcerptBytes, 'x') + "\xe2\x80\xa6");
}

TEST(Utf8, ValidatesWellFormedTextOnly) {
  struct Case {
    std::string_view text;
    bool valid, json_plain;
  } cases[] = {
      {"", true, true},
      {std::string_view("a\0b", 3), true, false},  // NUL is a character, and JSON escapes it
      {"caf\xC3\xA9 \xD0\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80", true, true},
      {"\x7F/", true, true},
      {"say \"hi\"", true, false},
      {"a\\b", true, false},
      {"tab\there", true, false},
      {"\x1F", true, false},
      {"\xC0\x80", false, false},          // overlong NUL
      {"\xC1\xBF", false, false},          // overlong ASCII
      {"\xE0\x9F\xBF", false, false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false, false},  // overlong four-byte form
      {"\xED\xA0\x80", false, false},      // a surrogate
      {"\xED\x9F\xBF", true, true},        // the last code point before them
      {"\xF4\x8F\xBF\xBF", true, true},    // U+10FFFF
      {"\xF4\x90\x80\x80", false, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false, false},
      {"\xFF", false, false},
      {"\x80", false, false},       // a continuation byte alone
      {"\xE2\x82", false, false},   // cut short at the end
      {"\xE2\x82x", false, false},  // cut short before ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(is_valid_utf8(c.text, {.refuse_json_escapes = true}), c.json_plain)
        << ::testing::PrintToString(std::string(c.text));
  }
}

// The check reads eight ASCII bytes at a time: a byte it must refuse is found wherever it stands
// in or across those words, and a long valid text passes whole.
TEST(Utf8, FindsEveryRefusedByteWhereverItStands) {
  const std::string ascii(40, 'x');
  EXPECT_TRUE(is_valid_utf8(ascii, {.refuse_json_escapes = true}));
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string s = ascii;
    s[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(s)) << at;
    s[at] = '"';
    EXPECT_TRUE(is_valid_utf8(s)) << at;
    EXPECT_FALSE(is_valid_utf8(s, {.refuse_json_escapes = true})) << at;
    for (char refused : {'\\', '\n', '\x1F', '\0'}) {
      s[at] = refused;
      EXPECT_FALSE(is_valid_utf8(s, {.refuse_json_escapes = true})) << at << " " << int(refused);
    }
    s = ascii;
    s.insert(at, "\xE2\x82\xAC");
    EXPECT_TRUE(is_valid_utf8(s, {.refuse_json_escapes = true})) << at;
    s.erase(at + 2, 1);
    EXPECT_FALSE(is_valid_utf8(s)) << at;
  }
}

// The validator and the decoder agree on every text: a text is valid when its lossy copy is
// itself. Random texts built from the bytes that matter (ASCII, every kind of lead byte, the
// edges of the continuation ranges).
TEST(Utf8, ValidatorAgreesWithTheDecoder) {
  constexpr unsigned char kBytes[] = {'a',  '"',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                      0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                      0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(43);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kBytes) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::size_t valid = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s(16, 'a');  // a word of ASCII first, then the bytes under test
    for (int k = length(rng); k > 0; --k) s += static_cast<char>(kBytes[pick(rng)]);
    const bool expected = utf8_lossy(s) == s;
    ASSERT_EQ(is_valid_utf8(s), expected) << ::testing::PrintToString(s);
    valid += expected;
  }
  EXPECT_GT(valid, 500u);
}

TEST(Utf8, AppendsEachCodePointAsTheDecoderReadsIt) {
  for (char32_t cp : {U'\0', U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\xFFFF',
                      U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(s, i), cp);
    EXPECT_EQ(i, s.size());
    EXPECT_TRUE(is_valid_utf8(s));
  }
}

}  // namespace
}  // namespace base
