/*
 * Tells at run time whether an executor is a strand or a lane, and gives a coroutine its own
 * executor back as a TaskExecutor, whose constructor throws when that check fails.
 */
#include "base/spawn.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"

namespace base {
namespace asio = boost::asio;

bool runs_tasks(const asio::any_io_executor& executor) {
  // Asio's target matches the exact stored type, so a strand over another inner executor type is
  // not recognised here.
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr) {
    return true;
  }
  const auto* plain = executor.target<asio::io_context::executor_type>();
  return plain != nullptr && is_lane(plain->context());
}

TaskExecutor::TaskExecutor(asio::any_io_executor running) : executor_(std::move(running)) {
  if (!runs_tasks(executor_)) {
    throw Error("the running task is on neither a strand nor a lane (started without base::spawn)");
  }
}

asio::awaitable<TaskExecutor> this_task_executor() {
  asio::any_io_executor running = co_await asio::this_coro::executor;
  TaskExecutor out(std::move(running));
  co_return out;
}

}  // namespace base
