#pragma once
// Starting a task: the tree's one way to start a coroutine. Several threads run the io context,
// and a task started on it, rather than on a strand of its own or on a lane, has the branches of
// its awaitable operators cancel each other from different threads (base/runtime.hpp). So the
// place a task may start on is a type of its own, made only from a strand or from one of the
// runtime's lanes: neither an io context nor any plain executor converts to it, whatever its
// spelling or wherever it was held first. `make lint` refuses asio::co_spawn outside this header.
// Include only from .cpp files (Asio).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"

namespace base {

// A strand, or a lane of the runtime (an io context run by one thread).
class TaskExecutor {
 public:
  template <class Executor>
  TaskExecutor(const boost::asio::strand<Executor>& strand)  // NOLINT(google-explicit-constructor)
      : executor_(strand) {}
  TaskExecutor(const Lane& lane)  // NOLINT(google-explicit-constructor)
      : executor_(lane.context().get_executor()) {}

  const boost::asio::any_io_executor& get() const { return executor_; }
  // For the timers, channels and sockets of the task, which take any executor.
  operator boost::asio::any_io_executor() const {  // NOLINT(google-explicit-constructor)
    return executor_;
  }

 private:
  friend boost::asio::awaitable<TaskExecutor> this_task_executor();
  // The running task's own executor; refuses one that is neither a strand nor a lane.
  explicit TaskExecutor(boost::asio::any_io_executor running);

  boost::asio::any_io_executor executor_;
};

// Starts `task` (an awaitable, or a function that returns one) on `where`, with Asio's completion
// token: what asio::co_spawn returns for the token is returned.
template <class Task, class Token>
auto spawn(const TaskExecutor& where, Task&& task, Token&& token)
    -> decltype(boost::asio::co_spawn(where.get(), std::forward<Task>(task),
                                      std::forward<Token>(token))) {
  return boost::asio::co_spawn(where.get(), std::forward<Task>(task), std::forward<Token>(token));
}

// The running task's executor, for a task that starts another beside itself on the same strand or
// lane. Every task is started by base::spawn, so it is one of those; one that is neither (only a
// task started some other way) throws base::Error.
boost::asio::awaitable<TaskExecutor> this_task_executor();

// Whether tasks may run on `executor`: a strand of the io context or of any executor, or a lane.
bool runs_tasks(const boost::asio::any_io_executor& executor);

}  // namespace base
