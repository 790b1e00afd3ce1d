/*
 * Checks the form, order and uniqueness of ids, with fixed times where the result must be
 * predictable and the shared generator where threads compete.
 */
#include "base/ulid.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Ulid, CanonicalFormAndTime) {
  base::UlidGenerator gen;
  std::string id = gen.next(1469918176385);  // 2016-07-30T22:36:16.385Z
  EXPECT_EQ(id.size(), 26u);
  EXPECT_TRUE(base::is_ulid(id));
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  // These are refused in turn for a lowercase letter, a first character past '7' and a length of
  // 25.
  EXPECT_FALSE(base::is_ulid("01ARYZ6S41TSV4RRFFQ69G5FAu"));
  EXPECT_FALSE(base::is_ulid("81ARYZ6S41TSV4RRFFQ69G5FAV"));
  EXPECT_FALSE(base::is_ulid("01ARYZ6S41TSV4RRFFQ69G5FA"));
}

TEST(Ulid, MonotonicWithinAMillisecondAndWhenTheClockGoesBack) {
  base::UlidGenerator gen;
  std::string a = gen.next(1000);
  std::string b = gen.next(1000);
  // The earlier time is not used: c keeps 1000 and counts up from b.
  std::string c = gen.next(999);
  std::string d = gen.next(1001);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
}

TEST(Ulid, ProcessWideIdsAreUniqueAcrossThreads) {
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) per[t].push_back(base::new_ulid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : per) {
    // One thread's calls follow each other, so its ids ascend even with other threads' calls in
    // between.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
