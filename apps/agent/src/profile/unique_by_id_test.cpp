/*
 * Runs the filter over two lists that share one `seen` set.
 */
#include "profile/unique_by_id.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace {

TEST(UniqueById, KeepsTheFirstRecordOfEachTextIdAcrossLists) {
  const auto lists = record::parse(R"([
      [{"id":"a","n":1},{"id":"b","n":2},{"id":7},{"n":4}],
      [{"id":"a","n":5},{"id":"c","n":6},"a",{"id":null}]])");
  ASSERT_TRUE(lists);
  std::set<std::string> seen;
  std::vector<int> kept;
  for (const auto& list : *lists) {
    for (const auto& r : list) {
      if (profile::unique_by_id(seen, r)) kept.push_back(r["n"].get<int>());
    }
  }
  // The record with n=5 repeats "a" from the first list; the others dropped have no id or one that
  // is not text.
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 6}));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

}  // namespace
