#include "base/async.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/spawn.hpp"

namespace asio = boost::asio;

namespace {

// A context whose only task awaits pool work ends, and is destroyed, as soon as that task has
// ended. Nothing of the pool thread that delivered the result may reach the context after that:
// a send that woke the waiter first and let go of its channel afterwards locked the channel
// service of a context already destroyed (the address sanitizer build sees it as a use after
// free, the thread sanitizer build as a race or a SEGV; a plain build crashes now and then). Each
// round is a context of its own, so that a fault has many chances to show.
constexpr int kRounds = 1000;

TEST(RunOn, TheCallersContextMayEndAsSoonAsTheResultHasArrived) {
  asio::thread_pool pool(2);
  for (int round = 0; round < kRounds; ++round) {
    std::optional<int> got;
    {
      asio::io_context io(1);
      base::spawn(
          asio::make_strand(io),
          [&]() -> asio::awaitable<void> {
            auto work = [round] { return round; };
            got = co_await base::async::run_on<int>(pool, work);
          },
          asio::detached);
      io.run();
    }
    ASSERT_EQ(got, round);
  }
}

// A caller that stops waiting (the loser of a race) leaves the work running on the pool. Its
// context keeps running until the work has ended and let go of it: a context that ended first
// would be destroyed here, and the work's send would then reach it. The work is held until the
// caller has given up, so every round sends after the caller has gone.
TEST(RunOn, TheCallersContextOutlastsTheWorkOfACallerThatStoppedWaiting) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool pool(2);
  for (int round = 0; round < kRounds; ++round) {
    std::promise<void> gave_up;
    std::shared_future<void> caller_gone = gave_up.get_future().share();
    bool work_won = true;
    {
      asio::io_context io(1);
      base::spawn(
          asio::make_strand(io),
          [&]() -> asio::awaitable<void> {
            asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::seconds(0));
            auto work = [caller_gone] {
              caller_gone.wait();
              return 1;
            };
            auto first = co_await (base::async::run_on<int>(pool, work) ||
                                   now.async_wait(asio::use_awaitable));
            work_won = first.index() == 0;
            gave_up.set_value();
          },
          asio::detached);
      io.run();
    }
    ASSERT_FALSE(work_won);
  }
}

// The order of a runtime's end: its io context's pending operations are destroyed before its
// lanes', so a frame on a lane can hold the last share of an object whose destructor sends into
// a channel of the io context, whose waiter the io context's end has already taken away (a
// printer session's stop signal held by a connection's frame). The send must wake nobody; the
// old runtime followed the channel's stale count of waiters into nothing.
TEST(RuntimeEnd, AFrameLettingGoLastWakesNoChannelOfAContextAlreadyAbandoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    {
      base::Runtime runtime(1, 1, 1);
      runtime.start();
      auto strand = asio::make_strand(runtime.io());
      struct Session {
        base::async::OneShot<int>::Sender stop;
        base::async::AsyncLock::Guard guard;
        ~Session() { stop.send(1); }
      };
      auto [stop_tx, stop_rx] = base::async::OneShot<int>::make(strand);
      auto lock = std::make_shared<base::async::AsyncLock>(strand);
      std::promise<void> waiting;
      base::spawn(
          strand,
          [&, lock, rx = std::move(stop_rx),
           tx = std::move(stop_tx)]() mutable -> asio::awaitable<void> {
            auto session = std::make_shared<Session>();
            session->stop = std::move(tx);
            session->guard = co_await lock->lock();
            // The last share waits on the lane for ever.
            base::spawn(
                runtime.next_lane(),
                [session]() -> asio::awaitable<void> {
                  asio::steady_timer never(co_await asio::this_coro::executor,
                                           asio::steady_timer::time_point::max());
                  co_await never.async_wait(asio::use_awaitable);
                },
                asio::detached);
            session.reset();
            // Both channels get a waiter of the io context: the stop's receiver and a second
            // locker.
            base::spawn(
                strand, [lock]() -> asio::awaitable<void> { auto guard = co_await lock->lock(); },
                asio::detached);
            asio::post(strand, [&waiting] { waiting.set_value(); });
            co_await rx.receive();
          },
          asio::detached);
      waiting.get_future().wait();
      runtime.stop();
      runtime.join();
    }
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Notices given while nobody waits are kept, and count as one: the first wait ends at once, the
// second waits for the next notice.
TEST(Notice, KeepsANoticeGivenBeforeTheWaitAndCountsSeveralAsOne) {
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  base::async::Notice notice(strand);
  std::vector<std::string> seen;
  notice.give();
  notice.give();
  base::spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await notice.wait();
        seen.push_back("kept");
        asio::post(strand, [&] {
          seen.push_back("given");
          notice.give();
        });
        co_await notice.wait();
        seen.push_back("woken");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"kept", "given", "woken"}));
}

}  // namespace
