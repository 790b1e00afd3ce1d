#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/blocking.hpp"
#include "base/error.hpp"

namespace asio = boost::asio;

namespace {

TEST(Runtime, BlockOnRunsTheBodyAndBlockingWorkLeavesTheIoThread) {
  base::Runtime rt(2, 2);
  std::thread::id io_thread, work_thread, resumed_thread;
  int answer = 0;
  rt.block_on([&](auto done) {
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          io_thread = std::this_thread::get_id();
          answer = co_await base::run_blocking(rt, [&] {
            work_thread = std::this_thread::get_id();
            return 42;
          });
          resumed_thread = std::this_thread::get_id();
        },
        [done](std::exception_ptr e) { done(e); });
  });
  EXPECT_EQ(answer, 42);
  EXPECT_NE(io_thread, work_thread);
  EXPECT_NE(resumed_thread, work_thread);
}

TEST(Runtime, FailureOfTheBodyReachesTheCaller) {
  base::Runtime rt(1, 1);
  EXPECT_THROW(rt.block_on([&](auto done) {
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          co_await base::run_blocking(rt, [] { throw base::Error("disk full"); });
        },
        [done](std::exception_ptr e) { done(e); });
  }),
               base::Error);
}

}  // namespace
