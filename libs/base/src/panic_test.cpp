// Panics from the places the runtime runs code: a blocking job, a detached task, and the
// handler that awaits a failed job.
#include "base/panic.hpp"

#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"

namespace {
namespace asio = boost::asio;

// Guards g_reports, because the hook may run on a worker thread while the test's own thread reads
// the list.
std::mutex g_mutex;
std::vector<std::string> g_reports;

void record(const std::string& message) {
  std::lock_guard lock(g_mutex);
  g_reports.push_back(message);
}

// Clears the list before setting the hook, so each test counts only its own reports, and removes
// the hook afterwards. The accessor returns a copy made under the lock, which the test can then
// inspect without holding it.
class Panic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_reports.clear();
    base::panic::set_hook(&record);
  }
  void TearDown() override { base::panic::set_hook(nullptr); }
  std::vector<std::string> reports() {
    std::lock_guard lock(g_mutex);
    return g_reports;
  }
};

TEST_F(Panic, BlockingJobFailureIsReportedOnceAndStillReachesTheCaller) {
  base::Runtime rt(1, 1);
  std::string caught;
  rt.block_on([&](auto done) {
    base::spawn(
        asio::make_strand(rt.io()),
        [&]() -> asio::awaitable<void> {
          // The return type is spelled out because a body that only throws would be deduced as
          // void.
          auto work = []() -> int { throw std::runtime_error("index out of range 7"); };
          try {
            co_await base::run_blocking(rt, work);
          } catch (const std::exception& e) {
            caught = e.what();
            // The handler that awaited the job passes the same failure on: no second report.
            base::panic::report(std::current_exception());
          }
        },
        [done](std::exception_ptr e) { done(e); });
  });
  EXPECT_EQ(caught, "index out of range 7");
  auto list = reports();
  // The job's failure and the one passed on by the handler are the same exception object, which
  // the reporter recognises, so the second call adds nothing.
  ASSERT_EQ(list.size(), 1u);
  // The place is the line and column of the job's await above, which no edit elsewhere moves.
  EXPECT_TRUE(std::regex_match(
      list[0],
      std::regex(R"(panic: index out of range 7 at libs/base/src/panic_test\.cpp:[0-9]+:[0-9]+)")))
      << list[0];
}

TEST_F(Panic, AgentErrorsOfJobsAndTasksAreNoPanics) {
  // With an empty task name an agent error is neither reported nor logged.
  base::panic::task_failed({}, std::make_exception_ptr(base::Error("disk full")),
                           std::source_location::current());
  asio::io_context io;
  base::spawn(
      asio::make_strand(io),
      []() -> asio::awaitable<void> {
        throw base::Error("peer went away");
        // Never reached, but it makes the lambda a coroutine: without it the throw would happen
        // while the lambda is called, not inside the task.
        co_return;
      },
      base::panic::detached("test task"));
  io.run();
  EXPECT_TRUE(reports().empty());
}

TEST_F(Panic, DetachedTaskFailuresAreReportedAndTheLoopGoesOn) {
  asio::io_context io;
  int after = 0;
  base::spawn(
      asio::make_strand(io),
      []() -> asio::awaitable<void> {
        throw std::out_of_range("slot 3");
        co_return;
      },
      base::panic::detached("test task"));
  base::spawn(
      asio::make_strand(io),
      []() -> asio::awaitable<int> {
        // Not derived from std::exception, so there is no text to take and the report carries the
        // placeholder payload.
        throw 42;
        co_return 1;
      },
      base::panic::detached("test task"));
  base::spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        ++after;
        co_return;
      },
      base::panic::detached("test"));
  // Returns once all three tasks are done. An exception escaping a task would leave run early, and
  // the third task might never count.
  io.run();
  EXPECT_EQ(after, 1);
  auto list = reports();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      list[0], std::regex(R"(panic: slot 3 at libs/base/src/panic_test\.cpp:[0-9]+:[0-9]+)")))
      << list[0];
  EXPECT_TRUE(std::regex_match(
      list[1],
      std::regex(R"(panic: <non-string payload> at libs/base/src/panic_test\.cpp:[0-9]+:[0-9]+)")))
      << list[1];
}

}  // namespace
