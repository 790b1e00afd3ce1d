#include "base/runtime.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"

namespace asio = boost::asio;

namespace {

TEST(Runtime, BlockOnRunsTheBodyAndBlockingWorkLeavesTheIoThread) {
  base::Runtime rt(2, 2);
  std::thread::id io_thread, work_thread, resumed_thread;
  int answer = 0;
  rt.block_on([&](auto done) {
    base::spawn(
        asio::make_strand(rt.io()),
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
    base::spawn(
        asio::make_strand(rt.io()),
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
    base::spawn(
        asio::make_strand(rt.io()),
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
  for (auto& lane : lanes) lane = &rt.next_lane().context();
  EXPECT_NE(lanes[0], lanes[1]);
  EXPECT_EQ(lanes[0], lanes[2]);  // round robin
  EXPECT_EQ(lanes[1], lanes[3]);

  // Work posted from outside, and work resumed after the blocking pool, stays on the lane's thread.
  std::thread::id first, again, other;
  auto run_on = [](asio::io_context& io, auto body) {
    std::promise<void> done;
    base::spawn(asio::make_strand(io), body, [&done](std::exception_ptr) { done.set_value(); });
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

namespace {

// A caller that stops waiting (the loser of a race with a timer) resumes at once, without
// ending the process; the work runs to its end and its result is dropped.
TEST(Runtime, CallerThatStopsWaitingLeavesTheWorkToFinish) {
  using namespace asio::experimental::awaitable_operators;
  base::Runtime rt(1, 1, 1);
  rt.start();
  std::promise<void> release;
  std::promise<void> finished;
  std::promise<std::string> outcome;
  base::spawn(
      rt.next_lane(),
      [&]() -> asio::awaitable<void> {
        auto work = [&] {
          release.get_future().wait();
          finished.set_value();
          return std::string(64, 'r');
        };
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto raced =
            co_await (base::run_blocking(rt, work) || timer.async_wait(asio::use_awaitable));
        outcome.set_value(raced.index() == 0 ? "work" : "timer");
      },
      asio::detached);
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "timer");
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Cancellation landing at any step of the hand-over to the pool and back: every race ends with
// one winner, and the process lives on.
TEST(Runtime, CancellationAtAnyStepOfTheHandOverIsSafe) {
  using namespace asio::experimental::awaitable_operators;
  base::Runtime rt(1, 2, 1);
  int work_won = 0;
  int timer_won = 0;
  // How many pieces of work ran, told to the test as each one ends.
  std::mutex ran_mutex;
  std::condition_variable ran_cv;
  int ran = 0;
  rt.block_on([&](auto done) {
    base::spawn(
        rt.next_lane(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 2000; ++i) {
            auto work = [&] {
              std::lock_guard lock(ran_mutex);
              const int n = ++ran;
              ran_cv.notify_all();
              return n;
            };
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(0));
            auto raced =
                co_await (base::run_blocking(rt, work) || timer.async_wait(asio::use_awaitable));
            ++(raced.index() == 0 ? work_won : timer_won);
          }
        },
        [done](std::exception_ptr e) { done(e); });
  });
  EXPECT_EQ(work_won + timer_won, 2000);
  // Every piece of work runs, won or not.
  std::unique_lock lock(ran_mutex);
  ran_cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran >= 2000; });
  EXPECT_EQ(ran, 2000);
}

}  // namespace

namespace {

// The runtime ends while a lane's coroutine still waits for work queued on the pool: the waiting
// coroutine and its timer are destroyed before the lane they belong to.
TEST(Runtime, EndsWhileACoroutineWaitsForQueuedWork) {
  std::promise<void> release;
  std::promise<void> waiting;
  {
    base::Runtime rt(1, 1, 1);
    rt.start();
    auto hold = [&] { release.get_future().wait(); };
    asio::post(rt.blocking(), hold);  // the only pool thread is busy
    base::spawn(
        rt.next_lane(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          auto queued = [] { return 1; };
          waiting.set_value();
          co_await base::run_blocking(rt, queued);
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    waiting.get_future().wait();
    rt.stop();
    release.set_value();
  }
  SUCCEED();
}

}  // namespace

namespace {

// The runtime ends while operations of one context hold objects of another: the listener's
// accept waits on the io context with its new socket already made on a lane, and handlers keep
// timers of the other context both ways. Every such object must be destroyed while its own
// context's services still exist (the sanitizer build reports a use after free otherwise).
TEST(Runtime, EndsWhileOperationsHoldObjectsOfOtherContexts) {
  using tcp = asio::ip::tcp;
  base::Runtime rt(1, 1, 1);
  rt.block_on([&](auto done) {
    auto acceptor = std::make_shared<tcp::acceptor>(
        rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor->async_accept(rt.next_lane().context(),
                           [acceptor](boost::system::error_code, tcp::socket) {});

    auto lane_timer = std::make_shared<asio::steady_timer>(rt.next_lane().context());
    auto io_waiting = std::make_shared<asio::steady_timer>(rt.io(), std::chrono::hours(1));
    io_waiting->async_wait([io_waiting, lane_timer](boost::system::error_code) {});

    auto io_timer = std::make_shared<asio::steady_timer>(rt.io());
    auto lane_waiting =
        std::make_shared<asio::steady_timer>(rt.next_lane().context(), std::chrono::hours(1));
    lane_waiting->async_wait([lane_waiting, io_timer](boost::system::error_code) {});
    done(nullptr);
  });
  SUCCEED();
}

}  // namespace
