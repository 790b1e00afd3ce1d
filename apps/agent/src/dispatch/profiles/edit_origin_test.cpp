/*
 * Checks that origin texts survive a parse and a render unchanged, and that malformed, foreign or
 * absent texts give no origin.
 */
#include "dispatch/profiles/edit_origin.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(EditOrigin, ParsesOnlyWellFormedOriginsAndRendersThemBack) {
  for (const std::string text : {"revert:", "revert:01J000", "restore-slice:", "advice:a",
                                 "advice:first_layer.v2", "detached from deleted parent x"}) {
    auto origin = dispatch::profiles::EditOrigin::parse(text);
    ASSERT_TRUE(origin) << text;
    EXPECT_EQ(origin->render(), text);
  }
  // An advice origin needs a payload, though revert and restore-slice take an empty one; capitals,
  // spaces and a 65th character are refused too.
  for (const std::string& text :
       std::vector<std::string>{"advice:", "advice:A", "advice:a b",
                                "advice:" + std::string(65, 'a'), "restore", "hand edit"}) {
    EXPECT_FALSE(dispatch::profiles::EditOrigin::parse(text)) << text;
  }
  EXPECT_FALSE(dispatch::profiles::EditOrigin::parse(std::nullopt));
  EXPECT_TRUE(dispatch::profiles::EditOrigin::parse("advice:" + std::string(64, 'a')));
}

}  // namespace
