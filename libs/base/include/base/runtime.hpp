#pragma once
// The agent's runtime: an io_context run by a pool of io threads (network, timers, coroutines)
// and a separate blocking pool for file, archive, SQLite-heavy and libcurl work, so that no io
// thread ever blocks. Beside them, lanes: io_contexts run by one thread each, for work whose
// latency matters more than spreading one task over threads (a connection's read, answer and
// write stay on one thread, with no hand-over between threads and no strand). Asio stays out of
// this header; base/blocking.hpp offers the awaitable way to run work on the blocking pool.
//
// No task is spawned on the io context itself: each gets a strand of its own
// (`base::spawn(asio::make_strand(runtime.io()), task(), ...)`) or runs on a lane. Asio's awaitable
// operators and parallel groups start their branches on the task's executor, and the branch that
// ends first cancels the others from its own thread; on the bare context another thread may be
// installing or clearing the cancellation handler of that very branch at the same moment. On a
// strand the branches, the completions they await and the cancellation they emit take turns.
// base::spawn (base/spawn.hpp) takes only a strand or a Lane, and `make lint` refuses any other way
// of starting a task.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class execution_context;
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace base {

// One of a runtime's lanes: an io context that a single thread runs. Only the runtime makes one,
// so a task started on a Lane is known to run on one thread.
class Lane {
 public:
  boost::asio::io_context& context() const { return *context_; }

 private:
  friend class Runtime;
  explicit Lane(boost::asio::io_context& context) : context_(&context) {}
  boost::asio::io_context* context_;
};

class Runtime {
 public:
  // 0 threads: one per hardware thread (at least 2) for io, 8 (at least the io count) for the
  // blocking pool and one lane per hardware thread (at least 2).
  explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 0,
                   std::size_t lanes = 0);
  // Stops both pools and the lanes and joins their threads; then every pending operation of every
  // context is destroyed before any context is.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();
  // The lanes in turn (round robin); each is run by its own single thread once started.
  Lane next_lane();

  // Starts the io and lane threads (the calling thread is not one of them). Idempotent.
  void start();
  // Runs `body` on the io context and blocks the calling thread until it has finished; the io
  // threads are started first. An exception thrown by `body` is rethrown here.
  void block_on(std::function<void(std::function<void(std::exception_ptr)> done)> body);
  // Asks the pools and lanes to stop; running handlers finish, queued ones are dropped.
  void stop();
  // True once stop() was called: long blocking work (a walk of a large folder) reads it and ends
  // early, so that the stop does not wait for it.
  const std::atomic<bool>& stopping() const;
  // Waits for every thread of the pools and lanes.
  void join();

  std::size_t io_thread_count() const;
  std::size_t blocking_thread_count() const;
  std::size_t lane_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Destroys every operation still pending on a context that has stopped and whose threads have
// ended: their handlers and coroutine frames go now, while the contexts their objects belong to
// still exist. For owners of several contexts whose operations refer to each other's objects;
// Asio's own destructor does the same for one context alone.
void abandon_pending(boost::asio::execution_context& context);

// Whether `context` belongs to a runtime that has begun destroying its pending operations. A
// destructor that would send into, receive from or close a channel of that context does nothing
// then (base/async.hpp): the channel's waiters are already gone, and its service may have left it
// counting one, which a send would follow into freed memory.
bool is_abandoned(boost::asio::execution_context& context);

// Whether `context` is a lane of some runtime.
bool is_lane(boost::asio::execution_context& context);

}  // namespace base
