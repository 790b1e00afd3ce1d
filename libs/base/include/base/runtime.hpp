#pragma once
// The agent's runtime: an io_context run by a pool of io threads (network, timers, coroutines)
// and a separate blocking pool for file, archive, SQLite-heavy and libcurl work, so that no io
// thread ever blocks. Asio stays out of this header; base/blocking.hpp offers the awaitable way
// to run work on the blocking pool.
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace base {

class Runtime {
 public:
  // 0 threads: one per hardware thread (at least 2) for io, and 8 (at least the io count) for
  // the blocking pool.
  explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();  // stops both pools and joins their threads

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();

  // Starts the io threads (the calling thread is not one of them). Idempotent.
  void start();
  // Runs `body` on the io context and blocks the calling thread until it has finished; the io
  // threads are started first. An exception thrown by `body` is rethrown here.
  void block_on(std::function<void(std::function<void(std::exception_ptr)> done)> body);
  // Asks both pools to stop; running handlers finish, queued ones are dropped.
  void stop();
  // Waits for every thread of both pools.
  void join();

  std::size_t io_thread_count() const;
  std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
