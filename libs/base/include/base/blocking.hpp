#pragma once
// Awaiting work on the runtime's blocking pool from a coroutine. Includes Asio: use it only in
// .cpp files that are coroutines anyway.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/panic.hpp"
#include "base/runtime.hpp"

namespace base {
namespace blocking_detail {

// One call on the pool. Whichever comes first, the end of the work or the caller's cancellation,
// claims the caller's handler and completes it on the caller's own executor; the other finds it
// claimed and does nothing. The work itself always runs to its end.
//
// Not a coroutine spawned on the pool (asio::co_spawn with use_awaitable): that one takes the
// caller's cancellation into the spawned coroutine, whose entry point then throws from the pool
// thread when the cancellation lands between its steps, and std::terminate ends the agent.
template <class R, class Handler>
struct Call : std::enable_shared_from_this<Call<R, Handler>> {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Executor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;

  explicit Call(Handler h)
      : handler(std::move(h)),
        executor(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                     boost::asio::execution::outstanding_work.tracked)),
        slot(boost::asio::get_associated_cancellation_slot(handler)) {}

  Handler handler;
  Executor executor;  // the caller's: kept busy until the handler has run
  boost::asio::cancellation_slot slot;
  std::atomic<bool> claimed{false};

  void finish(std::exception_ptr failure, std::optional<Value> value) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    // Posted, never run inline: the cancellation path is inside the emitter's call.
    boost::asio::post(
        executor, [self = this->shared_from_this(), failure, value = std::move(value)]() mutable {
          if (self->slot.is_connected()) self->slot.clear();
          if constexpr (std::is_void_v<R>) {
            std::move(self->handler)(failure);
          } else if (value) {
            std::move(self->handler)(failure, std::move(*value));
          } else {
            std::move(self->handler)(failure, R{});
          }
        });
  }
};

template <class R, class Handler>
struct CancelCall {
  std::weak_ptr<Call<R, Handler>> call;
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    // Not `total` alone: the work goes on, so the caller cannot be told that nothing happened.
    if ((type & (cancellation_type::terminal | cancellation_type::partial)) ==
        cancellation_type::none) {
      return;
    }
    if (auto c = call.lock()) {
      c->finish(std::make_exception_ptr(boost::system::system_error(
                    boost::asio::error::operation_aborted, "blocking work")),
                std::nullopt);
    }
  }
};

template <class R>
struct SignatureOf {
  using type = void(std::exception_ptr, R);
};
template <>
struct SignatureOf<void> {
  using type = void(std::exception_ptr);
};

}  // namespace blocking_detail

// Runs `work()` on the blocking pool and resumes the coroutine on its own executor with the
// result (or the exception `work` threw). `work` is moved from. A caller cancelled while it waits
// (the loser of an `a || b` race) resumes at once with operation_aborted; the work still runs to
// its end, and its result is dropped. A non-void result must be default-constructible. A failure
// other than the agent's own errors is a panic, reported with the place of the call before the
// caller sees it.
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
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  // Not a coroutine itself, for the same reason: the work goes straight to the pool.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     typename blocking_detail::SignatureOf<R>::type>(
      [&pool, where](auto handler, F body) {
        using Handler = decltype(handler);
        using Call = blocking_detail::Call<R, Handler>;
        auto call = std::make_shared<Call>(std::move(handler));
        if (call->slot.is_connected()) {
          call->slot.template emplace<blocking_detail::CancelCall<R, Handler>>(
              blocking_detail::CancelCall<R, Handler>{call});
        }
        boost::asio::post(pool, [call, where, body = std::move(body)]() mutable {
          std::exception_ptr failure;
          std::optional<typename Call::Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              panic::run_job(body, where);
              value.emplace();
            } else {
              value.emplace(panic::run_job(body, where));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          call->finish(failure, std::move(value));
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

template <class F>
  requires(!std::is_const_v<F>)
auto run_blocking(Runtime& runtime, F& work,
                  std::source_location where = std::source_location::current())
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(runtime.blocking(), work, where);
}

}  // namespace base
