#include "base/log_captures.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LogCaptures, TailKeepsTheNewestLinesInOrder) {
  base::LogCaptures ring(200);
  for (int i = 1; i <= 250; ++i) ring.record_line(fmt::format("line {}\n", i));
  std::string expected;
  for (int i = 51; i <= 250; ++i) expected += fmt::format("{}line {}", i == 51 ? "" : "\n", i);
  EXPECT_EQ(ring.tail(200), expected);
  EXPECT_EQ(ring.tail(500), expected);
  EXPECT_EQ(ring.tail(2), "line 249\nline 250");
  EXPECT_EQ(ring.try_tail(1), "line 250");
}

TEST(LogCaptures, LineEndingsAndEmptyLines) {
  base::LogCaptures ring(5);
  ring.record_line("\r\n");
  EXPECT_EQ(ring.tail(5), "");
  ring.record_line("first\nsecond\n");
  ring.record_line("third\r\n");
  EXPECT_EQ(ring.tail(5), "first\nsecond\nthird");
}

TEST(LogCaptures, CapacityZeroKeepsOneLine) {
  base::LogCaptures ring(0);
  ring.record_line("a");
  ring.record_line("b");
  EXPECT_EQ(ring.tail(10), "b");
}

TEST(LogCaptures, TryTailNeverWaits) {
  base::LogCaptures ring(3);
  ring.record_line("x");
  // Many writers at once: try_tail either answers a consistent tail or nothing, never blocks.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) ring.record_line("y");
  });
  int answered = 0;
  for (int i = 0; i < 10000; ++i) {
    if (auto t = ring.try_tail(3)) {
      ++answered;
      EXPECT_LE(t->size(), 5u);
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(answered, 0);
}

}  // namespace
