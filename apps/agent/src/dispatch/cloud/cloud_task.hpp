#pragma once
// Running a cloud call as a task of its own and waiting for it within a budget: when the budget
// runs out the caller answers at once and the task runs on, its result dropped. Include only from
// .cpp files (Asio).
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"

namespace dispatch::cloud {

template <class T>
struct TaskOutcome {
  enum class State { Done, TimedOut, Failed } state = State::Failed;
  std::optional<T> value;
  bool panicked = false;  // the task threw (as opposed to being cancelled)
};

template <class T>
boost::asio::awaitable<TaskOutcome<T>> run_with_budget(boost::asio::awaitable<T> task,
                                                       std::chrono::milliseconds budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::TaskExecutor ex = co_await base::this_task_executor();
  using Result = std::variant<T, std::exception_ptr>;
  auto [tx, rx] = base::async::OneShot<std::shared_ptr<Result>>::make(ex);
  auto sender = std::make_shared<typename base::async::OneShot<std::shared_ptr<Result>>::Sender>(
      std::move(tx));
  base::spawn(ex, std::move(task), [sender](std::exception_ptr e, T value) {
    if (e) {
      sender->send(std::make_shared<Result>(e));
    } else {
      sender->send(std::make_shared<Result>(std::move(value)));
    }
  });
  boost::asio::steady_timer timer(ex);
  timer.expires_after(budget);
  auto raced = co_await (rx.receive() || timer.async_wait(boost::asio::use_awaitable));
  TaskOutcome<T> out;
  if (raced.index() == 1) {
    out.state = TaskOutcome<T>::State::TimedOut;
    co_return out;
  }
  auto got = std::get<0>(std::move(raced));
  if (!got || !*got) co_return out;
  if (std::holds_alternative<std::exception_ptr>(**got)) {
    out.panicked = true;
    co_return out;
  }
  out.state = TaskOutcome<T>::State::Done;
  out.value = std::get<0>(std::move(**got));
  co_return out;
}

}  // namespace dispatch::cloud
