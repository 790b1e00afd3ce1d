#pragma once
// Awaiting work on the runtime's blocking pool from a coroutine. Includes Asio: use it only in
// .cpp files that are coroutines anyway.
#include <exception>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/panic.hpp"
#include "base/runtime.hpp"

namespace base {

// Runs `work()` on the blocking pool and resumes the coroutine on its own executor with the
// result (or the exception `work` threw). `work` is moved from. A failure other than the agent's
// own errors is a panic, reported with the place of the call before the caller sees it.
//
// The work is taken as a named object on purpose: GCC 12 destroys a closure temporary that sits
// inside a co_await expression twice (`co_await run_blocking(pool, [s] {...})` frees the
// captured `s` twice). Write `auto work = [s] {...}; co_await run_blocking(pool, work);`.
template <class F>
  requires(!std::is_const_v<F>)
auto run_blocking(boost::asio::thread_pool& pool, F& work,
                  std::source_location where = std::source_location::current())
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Not a coroutine itself, for the same reason: the work goes straight into the spawned task.
  return boost::asio::co_spawn(
      pool.get_executor(),
      [work = std::move(work), where]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          panic::run_job(work, where);
          co_return;
        } else {
          co_return panic::run_job(work, where);
        }
      },
      boost::asio::use_awaitable);
}

template <class F>
  requires(!std::is_const_v<F>)
auto run_blocking(Runtime& runtime, F& work,
                  std::source_location where = std::source_location::current())
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(runtime.blocking(), work, where);
}

}  // namespace base
