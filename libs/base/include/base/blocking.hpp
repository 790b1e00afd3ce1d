#pragma once
// Awaiting work on the runtime's blocking pool from a coroutine. Includes Asio: use it only in
// .cpp files that are coroutines anyway.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace base {

// Runs `work()` on the blocking pool and resumes the coroutine on its own executor with the
// result (or the exception `work` threw).
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          work();
          co_return;
        } else {
          co_return work();
        }
      },
      boost::asio::use_awaitable);
}

template <class F>
auto run_blocking(Runtime& runtime, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(runtime.blocking(), std::move(work));
}

}  // namespace base
