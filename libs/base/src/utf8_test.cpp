#include "base/utf8.hpp"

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
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},          // zero-width space is not white space
      {" \xFF ", "\xFF"},                                 // invalid bytes are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8, CountsCodePointsWithInvalidPrefixesAsOne) {
  EXPECT_EQ(count_code_points("абв"), 3u);
  EXPECT_EQ(count_code_points("a\xF0\x9F\x98\x80"), 2u);
  // A truncated four-byte sequence is one replacement; the following ASCII still counts.
  EXPECT_EQ(count_code_points("\xF0\x9F\x98" "a"), 2u);
  std::size_t i = 0;
  EXPECT_EQ(next_code_point("\xED\xA0\x80", i), U'\xFFFD');  // surrogates are invalid
  EXPECT_EQ(i, 1u);
}

}  // namespace
}  // namespace base
