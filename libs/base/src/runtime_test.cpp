#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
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
          auto work = [&] {
            work_thread = std::this_thread::get_id();
            return 42;
          };
          answer = co_await base::run_blocking(rt, work);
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
          auto work = [] { throw base::Error("disk full"); };
          co_await base::run_blocking(rt, work);
        },
        [done](std::exception_ptr e) { done(e); });
  }),
               base::Error);
}

// Owning captures (a string on the heap) must be freed exactly once, however many times the
// work crosses to the pool and back; the sanitizer build catches a double free here.
TEST(Runtime, BlockingWorkWithOwningCapturesIsFreedOnce) {
  base::Runtime rt(1, 2);
  std::size_t total = 0;
  rt.block_on([&](auto done) {
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          const std::string text(100, 'x');
          for (int i = 0; i < 200; ++i) {
            auto work = [text] { return text.size(); };
            total += co_await base::run_blocking(rt, work);
          }
        },
        [done](std::exception_ptr e) { done(e); });
  });
  EXPECT_EQ(total, 200u * 100u);
}

TEST(Runtime, EachLaneRunsOnOneThreadOfItsOwn) {
  base::Runtime rt(1, 1, 2);
  ASSERT_EQ(rt.lane_count(), 2u);
  rt.start();
  asio::io_context* lanes[4];
  for (auto& lane : lanes) lane = &rt.next_lane();
  EXPECT_NE(lanes[0], lanes[1]);
  EXPECT_EQ(lanes[0], lanes[2]);  // round robin
  EXPECT_EQ(lanes[1], lanes[3]);

  // Work posted from outside, and work resumed after the blocking pool, stays on the lane's thread.
  std::thread::id first, again, other;
  auto run_on = [](asio::io_context& io, auto body) {
    std::promise<void> done;
    asio::co_spawn(io, body, [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  };
  run_on(*lanes[0], [&]() -> asio::awaitable<void> {
    first = std::this_thread::get_id();
    auto nothing = [] {};
    co_await base::run_blocking(rt, nothing);
    again = std::this_thread::get_id();
  });
  run_on(*lanes[1], [&]() -> asio::awaitable<void> {
    other = std::this_thread::get_id();
    co_return;
  });
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

}  // namespace
