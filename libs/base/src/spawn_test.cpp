/*
 * Checks at compile time and at run time that tasks start only on strands and lanes. The static
 * assertions sort argument types by whether they convert to base::TaskExecutor. The first test
 * puts real executors through base::runs_tasks, since an erased executor shows its kind only at
 * run time; the second spawns coroutines that compare the executor they get back with the one they
 * were started on.
 */
#include "base/spawn.hpp"

#include <functional>
#include <future>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace asio = boost::asio;

namespace {

// Every spelling that once put a task on the bare io context past the old lint, with the names
// it had: declared only, read only by decltype below.
struct PlantedEnv {
  asio::io_context* io;
};
struct PlantedRuntime {
  asio::io_context& io();
  asio::io_context& io_context();
  PlantedRuntime* operator->();
};
extern PlantedEnv env;
extern PlantedRuntime runtime;
extern asio::io_context io;
extern asio::io_context& ctx;
extern asio::io_context& io_context_;
extern asio::io_context& ioc_;
extern asio::io_context* io_ptr;
extern asio::any_io_executor held;
extern asio::io_context::executor_type held_plain;
extern asio::thread_pool pool;

// base::spawn's one overload takes a TaskExecutor: what cannot make one, neither implicitly nor
// explicitly, is refused at compile time.
#define REFUSED(...)                                                                     \
  static_assert(!std::is_constructible_v<base::TaskExecutor, decltype((__VA_ARGS__))> && \
                    !std::is_convertible_v<decltype((__VA_ARGS__)), base::TaskExecutor>, \
                #__VA_ARGS__)
// The macro's inner parentheses make decltype see an expression, so a named variable such as io is
// tested as an lvalue reference.
REFUSED(env.io->get_executor());
REFUSED(*env.io);
REFUSED((io));
REFUSED(io.get_executor());
REFUSED(runtime.io());
REFUSED(runtime.io().get_executor());
REFUSED(std::ref(io));
REFUSED(asio::any_io_executor(io.get_executor()));
REFUSED(ctx);
REFUSED(io_context_);
REFUSED(ioc_);
REFUSED(*io_ptr);
REFUSED(runtime->io_context());
// Refused by its type, even though an erased executor could hold a strand at run time.
REFUSED(held);
REFUSED(held_plain);
REFUSED(pool);
REFUSED(pool.get_executor());
#undef REFUSED

static_assert(std::is_convertible_v<decltype(asio::make_strand(io)), base::TaskExecutor>);
static_assert(std::is_convertible_v<decltype(asio::make_strand(held)), base::TaskExecutor>);
static_assert(std::is_convertible_v<base::Lane, base::TaskExecutor>);

TEST(Spawn, OnlyStrandsAndLanesRunTasks) {
  base::Runtime rt(1, 1, 1);
  asio::io_context own(1);
  asio::thread_pool blocking(1);
  struct Case {
    const char* name;
    asio::any_io_executor executor;
    bool runs_tasks;
  };
  // The three strand rows differ in the strand's inner executor type, one for each type runs_tasks
  // looks for.
  const Case cases[] = {
      {"the runtime's io context", rt.io().get_executor(), false},
      {"a context of one thread that is no lane", own.get_executor(), false},
      {"the blocking pool", blocking.get_executor(), false},
      {"a strand of the io context", asio::make_strand(rt.io()), true},
      {"a strand of an erased executor",
       asio::make_strand(asio::any_io_executor(rt.io().get_executor())), true},
      {"a strand of the blocking pool", asio::make_strand(blocking), true},
      {"a lane", rt.next_lane().context().get_executor(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::runs_tasks(c.executor), c.runs_tasks) << c.name;
  blocking.join();
}

// A task that starts another beside itself gets its own strand or lane back, and the other task
// runs there.
TEST(Spawn, TheRunningTaskGetsItsOwnStrandOrLane) {
  base::Runtime rt(2, 1, 1);
  rt.start();
  auto strand = asio::make_strand(rt.io());
  auto beside = [&]() -> asio::awaitable<bool> {
    base::TaskExecutor mine = co_await base::this_task_executor();
    // Equality only compares handles; running_in_this_thread also shows that the body executes
    // inside the strand.
    co_return mine.get() == asio::any_io_executor(strand) && strand.running_in_this_thread();
  };
  auto starter = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    base::TaskExecutor here = co_await base::this_task_executor();
    // Strands are equal only when they share state, so a second make_strand on the same io context
    // would not match.
    const bool same = here.get() == asio::any_io_executor(strand);
    // Awaiting suspends starter and frees the strand for beside; blocking on a future here would
    // deadlock.
    bool ran_there = co_await base::spawn(here, beside(), asio::use_awaitable);
    co_return std::pair{same, ran_there};
  };
  auto on_strand = base::spawn(strand, starter(), asio::use_future).get();
  EXPECT_TRUE(on_strand.first);
  EXPECT_TRUE(on_strand.second);

  base::Lane lane = rt.next_lane();
  // The coroutine reads its captures through the lambda, a temporary that lives until this full
  // expression ends. Calling get() in the same expression keeps it alive until the task is done.
  auto on_lane = base::spawn(
                     lane,
                     [&]() -> asio::awaitable<bool> {
                       base::TaskExecutor here = co_await base::this_task_executor();
                       co_return here.get() == asio::any_io_executor(lane.context().get_executor());
                     },
                     asio::use_future)
                     .get();
  EXPECT_TRUE(on_lane);
}

}  // namespace
