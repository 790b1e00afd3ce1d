#include "dispatch/reply_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReplyText, ErrorMemberOrTheBodyCutToTwoHundredCharacters) {
  EXPECT_EQ(dispatch::error_text_from_body(R"({"error":"quota exceeded"})"), "quota exceeded");
  EXPECT_EQ(dispatch::error_text_from_body(R"({"error":5})"), R"({"error":5})");

  EXPECT_EQ(dispatch::error_text_from_body(std::string(300, 'x')), std::string(200, 'x'));
  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "ж";  // two bytes each
  const auto cut = dispatch::error_text_from_body(cyrillic);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut, cyrillic.substr(0, 400));
}

}  // namespace
