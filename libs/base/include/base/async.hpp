#pragma once
// Small asynchronous building blocks over Asio channels: a one-shot value, an async lock whose
// guard may move, a notice that wakes one waiter, and work run on a thread pool and awaited.
// Include only from .cpp files.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/runtime.hpp"

namespace base::async {

// Whether a channel of `ex` may still be woken. Not once its runtime destroys what is pending:
// a destructor that runs then (a guard or a sender in a frame being destroyed) leaves the channel
// alone, since its waiters are gone with the frames and its state may be half cleared.
inline bool may_wake(const boost::asio::any_io_executor& ex) {
  return !base::is_abandoned(boost::asio::query(ex, boost::asio::execution::context));
}

// The receiver of a wake may resume, end and let its context go as soon as it is woken: before
// the waking thread has returned from the wake or dropped its share of the channel, whose last
// share reaches the channel service of that context. So the waking thread holds work on the
// channel's context from before the wake until it has let go of the channel: the context keeps
// running, and so keeps existing, until then. The work is held on the io context itself, never
// through a strand of it: a strand's last share, dropped with the hold after the work ends, would
// reach the strand service of a context that may be gone.
class ContextHold {
 public:
  explicit ContextHold(const boost::asio::any_io_executor& ex) { take(ex); }

 private:
  void take(const boost::asio::any_io_executor& ex) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (auto* io = ex.target<IoExecutor>()) {
      io_.emplace(boost::asio::make_work_guard(*io));
    } else if (auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) {
      io_.emplace(boost::asio::make_work_guard(strand->get_inner_executor()));
    } else if (auto* erased = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      take(erased->get_inner_executor());
    } else {
      other_.emplace(boost::asio::make_work_guard(ex));
    }
  }

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> other_;
};

// A value sent at most once. Releasing the sender without a value closes the channel, which the
// receiver sees as nothing. The sender may send or go on any thread, whatever the receiver does
// next.
template <class T>
class OneShot {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        ch_ = std::move(o.ch_);
      }
      return *this;
    }
    ~Sender() { release(); }
    // False when already used or released.
    bool send(T value) {
      if (!ch_) return false;
      if (!may_wake(ch_->get_executor())) {
        ch_.reset();
        return false;
      }
      ContextHold keep(ch_->get_executor());
      bool ok = ch_->try_send(boost::system::error_code{}, std::move(value));
      ch_.reset();
      return ok;
    }
    void release() {
      if (!ch_) return;
      if (!may_wake(ch_->get_executor())) {
        ch_.reset();
        return;
      }
      ContextHold keep(ch_->get_executor());
      ch_->close();
      ch_.reset();
    }
    explicit operator bool() const { return ch_ != nullptr; }

   private:
    std::shared_ptr<Channel> ch_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    // The value, or nothing when the sender went away without one. Cancellation throws.
    boost::asio::awaitable<std::optional<T>> receive() {
      boost::system::error_code ec;
      T value =
          co_await ch_->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
      if (ec) throw boost::system::system_error(ec);
      co_return std::optional<T>(std::move(value));
    }
    // Non-blocking look: the value when already sent.
    std::optional<T> try_take() {
      std::optional<T> out;
      ch_->try_receive([&](boost::system::error_code ec, T v) {
        if (!ec) out = std::move(v);
      });
      return out;
    }

   private:
    std::shared_ptr<Channel> ch_;
  };

  static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex) {
    auto ch = std::make_shared<Channel>(ex, 1);
    return {Sender(ch), Receiver(ch)};
  }
};

// A wake-up for one waiter, given and awaited on one strand: a notice given while nobody waits
// is kept for the next wait, and several count as one. The waiter looks at what changed itself,
// so a notice may come more often than needed. A wait also ends when the race it is part of
// ends (`wait() || other`), or when the notice is dropped.
class Notice {
 public:
  explicit Notice(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void give() {
    pending_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

// An asynchronous mutex whose guard may move to another task; it guards no data of its own.
class AsyncLock {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Guard(Guard&& o) noexcept : ch_(std::move(o.ch_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        ch_ = std::move(o.ch_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!ch_) return;
      if (!may_wake(ch_->get_executor())) {
        ch_.reset();
        return;
      }
      ContextHold keep(ch_->get_executor());
      ch_->try_receive([](boost::system::error_code) {});
      ch_.reset();
    }

   private:
    std::shared_ptr<Channel> ch_;
  };

  explicit AsyncLock(const boost::asio::any_io_executor& ex)
      : ch_(std::make_shared<Channel>(ex, 1)) {}

  boost::asio::awaitable<Guard> lock() {
    co_await ch_->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(ch_);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace base::async

#include <source_location>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/panic.hpp"

namespace base::async {

namespace detail {
// What a pool thread holds for one run_on. Members go in reverse order: the work's own captures,
// then the sender (which wakes the waiter), and the hold on the waiter's context last.
template <class R, class F>
struct PoolDelivery {
  ContextHold keep;
  typename OneShot<R>::Sender sender;
  F work;
};
}  // namespace detail

// Runs `work()` on the pool and resumes with its result (nothing when the work threw; a failure
// other than the agent's own errors is reported as a panic at the place of the call). The work
// is spawned without the caller's cancellation: in Asio 1.81 a cancelled co_spawn whose body ends
// without a context switch throws from its entry point and ends the process. A cancelled caller
// simply stops waiting; the work runs to its end, and until it has ended and let go of the
// caller's context, that context keeps running: a context that ended before would be woken after
// its end. The result is taken into a local before it is returned: GCC 12 destroys the operand of
// `co_return co_await` twice for some types.
template <class R, class F>
boost::asio::awaitable<std::optional<R>> run_on(
    boost::asio::thread_pool& pool, F work,
    std::source_location where = std::source_location::current()) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = OneShot<R>::make(ex);
  auto delivery = std::make_shared<detail::PoolDelivery<R, F>>(
      detail::PoolDelivery<R, F>{ContextHold(ex), std::move(tx), std::move(work)});
  boost::asio::post(pool, [delivery = std::move(delivery), where]() mutable {
    try {
      delivery->sender.send(delivery->work());
    } catch (...) {
      base::panic::task_failed({}, std::current_exception(), where);
      delivery->sender.release();
    }
    delivery.reset();
  });
  std::optional<R> result = co_await rx.receive();
  co_return result;
}

}  // namespace base::async
