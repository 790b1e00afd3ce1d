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
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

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
