#include "base/log_captures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace base {

class LogCapturesTestPeer {
 public:
  static std::mutex& ring_lock(LogCaptures& ring) { return ring.mutex_; }
};

}  // namespace base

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

// The ring keeps a line longer than its bound cut, on a character boundary and marked.
TEST(LogCaptures, ALongLineIsKeptCut) {
  base::LogCaptures ring(2);
  const std::string huge = "\xD0\xB6" + std::string(base::LogCaptures::kMaxLineBytes, 'x');
  ring.record_line(huge + "\n");
  EXPECT_EQ(ring.tail(1),
            "\xD0\xB6" + std::string(base::LogCaptures::kMaxLineBytes - 2, 'x') + "\xe2\x80\xa6");
  ring.record_line(huge.substr(0, base::LogCaptures::kMaxLineBytes));
  EXPECT_EQ(ring.tail(1), huge.substr(0, base::LogCaptures::kMaxLineBytes));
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
  {
    std::unique_lock held(base::LogCapturesTestPeer::ring_lock(ring));
    // Asked from another thread while a writer holds the ring: nothing, without waiting (a wait
    // would never end, since the ring is released only after the answer).
    std::optional<std::string> answer = "not asked";
    std::thread reader([&] { answer = ring.try_tail(3); });
    reader.join();
    EXPECT_EQ(answer, std::nullopt);
  }
  EXPECT_EQ(ring.try_tail(3), "x");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

class Captures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("captures-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
};

TEST_F(Captures, RecordsLinesUntilFinished) {
  base::LogCaptures ring(200);
  ring.record_line("before");
  ASSERT_TRUE(ring.start("run", dir_ / "agent.log"));
  ring.record_line("one\n");
  ring.record_line("two");
  // Written through: the lines are in the file before anything is finished or flushed.
  EXPECT_EQ(read(dir_ / "agent.log"), "one\ntwo\n");
  ASSERT_TRUE(ring.start("run", dir_ / "other.log"));  // already registered: no change
  EXPECT_FALSE(fs::exists(dir_ / "other.log"));
  auto report = ring.finish("run");
  ring.record_line("after");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->complete);
  EXPECT_EQ(report->bytes, 8u);
  EXPECT_EQ(report->events, 2u);
  EXPECT_FALSE(report->reason);
  EXPECT_EQ(read(dir_ / "agent.log"), "one\ntwo\n");
  EXPECT_EQ(ring.finish("run").error(), "Print log capture not found");
}

// A write that fails stops the capture at that line; the lines before it stay whole.
TEST_F(Captures, AFailingWriteStopsTheCaptureAtOnce) {
  base::LogCaptures ring(10);
  ASSERT_TRUE(ring.start("run", dir_ / "agent.log"));
  const std::string line(29, 'x');  // 30 bytes with its line feed
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 5; ++i) ring.record_line(line);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ring.record_line(line);  // stopped: nothing more, though the file could take it now
  auto report = ring.finish("run");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->complete);
  EXPECT_EQ(report->reason, "write_failed");
  EXPECT_EQ(report->events, 3u);
  EXPECT_EQ(report->bytes, 90u);
  // The failing write got 10 bytes of the fourth line onto the disk before the limit.
  EXPECT_EQ(read(dir_ / "agent.log"), line + "\n" + line + "\n" + line + "\n" + line.substr(0, 10));
}

TEST_F(Captures, LimitsOnCountExistingFilesAndSize) {
  base::LogCaptures ring(10);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ring.start("c" + std::to_string(i), dir_ / std::to_string(i)));
  }
  EXPECT_EQ(ring.start("c8", dir_ / "8").error(), "Too many active print log captures");
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(ring.finish("c" + std::to_string(i)));
  EXPECT_EQ(ring.start("again", dir_ / "1").error(),
            "creating " + (dir_ / "1").string() + ": File exists");
  EXPECT_FALSE(ring.finish("again"));

  // 67,108,860 bytes written, then a 10-byte line does not fit.
  std::string mib(1024 * 1024 - 1, 'x');
  for (int i = 0; i < 63; ++i) ring.record_line(mib);
  std::string rest(67'108'860 - 63 * (mib.size() + 1) - 1, 'y');
  ring.record_line(rest);
  ring.record_line("0123456789");
  ring.record_line("z");  // nothing more once stopped
  auto report = ring.finish("c0");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->complete);
  EXPECT_EQ(report->bytes, 67'108'860u);
  EXPECT_EQ(report->reason, "size_limit");
  EXPECT_EQ(fs::file_size(dir_ / "0"), 67'108'860u);
}

}  // namespace
