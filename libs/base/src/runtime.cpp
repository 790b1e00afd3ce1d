#include "base/runtime.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace base {
namespace asio = boost::asio;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

namespace {
// Marks a lane's context, so that the executor of a running task can be told to be a lane's.
class LaneMark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LaneMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// Set on each of a runtime's contexts just before its pending operations are destroyed. From then
// on a channel of that context may hold a half-cleared wait (its service has taken the waiters
// away but the channel still counts one), so nothing may be sent, received or closed on it: there
// is nobody left to wake anyway.
class AbandonMark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit AbandonMark(asio::execution_context& context) : service(context) {}
  std::atomic<bool> abandoned{false};

 private:
  void shutdown() override {}
};

void mark_abandoned(asio::execution_context& context) {
  asio::use_service<AbandonMark>(context).abandoned.store(true, std::memory_order_release);
}
}  // namespace

// One io_context and the thread that runs it. The concurrency hint of 1 spares the scheduler
// its waking of other threads; posting from other threads stays safe.
struct LaneThread {
  LaneThread() : io(1), guard(asio::make_work_guard(io)) {
    asio::make_service<LaneMark>(io);
    asio::make_service<AbandonMark>(io);
  }
  asio::io_context io;
  std::optional<WorkGuard> guard;
};

struct Runtime::Impl {
  Impl(std::size_t io_threads, std::size_t blocking_threads, std::size_t lane_count)
      : io_count(io_threads),
        io(static_cast<int>(io_threads)),
        guard(asio::make_work_guard(io)),
        blocking_count(blocking_threads),
        blocking(blocking_threads) {
    for (std::size_t i = 0; i < lane_count; ++i) lanes.emplace_back();
    asio::make_service<AbandonMark>(io);
    asio::make_service<AbandonMark>(blocking);
  }
  // Runs once every thread has ended. Operations of one context hold objects of another: the
  // listener's accept waits on the io context with its new socket already made on a lane, and a
  // lane's connection may keep a timer of the io context. Destroyed context by context, some of
  // them would outlive the services their objects belong to; so every context first drops its
  // pending operations, and only then are the contexts themselves destroyed.
  // Every context is marked before any is abandoned: a frame destroyed with one context may hold
  // the last share of an object whose destructor would wake a channel of another.
  ~Impl() {
    mark_abandoned(blocking);
    mark_abandoned(io);
    for (auto& lane : lanes) mark_abandoned(lane.io);
    abandon_pending(blocking);
    abandon_pending(io);
    for (auto& lane : lanes) abandon_pending(lane.io);
  }

  std::size_t io_count;
  asio::io_context io;
  std::optional<WorkGuard> guard;
  std::deque<LaneThread> lanes;  // a deque: io_contexts do not move
  std::size_t blocking_count;
  // Declared after the contexts, so destroyed before them: work still queued on the pool at the
  // end holds coroutines of the io threads and lanes (waiting for its result), and those are
  // destroyed while their sockets' contexts still exist.
  asio::thread_pool blocking;
  std::atomic<std::size_t> next_lane{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool started = false;
  bool joined = false;
};

namespace {
std::size_t default_io_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw < 2 ? 2 : hw;
}
}  // namespace

void abandon_pending(asio::execution_context& context) {
  // Asio keeps this step protected, for a context's own destructor; a pointer to the member,
  // named through a derived class, reaches it for any context.
  struct Access : asio::execution_context {
    using asio::execution_context::shutdown;
  };
  (context.*&Access::shutdown)();
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads, std::size_t lanes) {
  if (io_threads == 0) io_threads = default_io_threads();
  if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(8, io_threads);
  if (lanes == 0) lanes = default_io_threads();
  impl_ = std::make_unique<Impl>(io_threads, blocking_threads, lanes);
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking() { return impl_->blocking; }
std::size_t Runtime::io_thread_count() const { return impl_->io_count; }
std::size_t Runtime::blocking_thread_count() const { return impl_->blocking_count; }
std::size_t Runtime::lane_count() const { return impl_->lanes.size(); }

Lane Runtime::next_lane() {
  std::size_t i = impl_->next_lane.fetch_add(1, std::memory_order_relaxed);
  return Lane(impl_->lanes[i % impl_->lanes.size()].io);
}

bool is_lane(asio::execution_context& context) { return asio::has_service<LaneMark>(context); }

bool is_abandoned(asio::execution_context& context) {
  return asio::has_service<AbandonMark>(context) &&
         asio::use_service<AbandonMark>(context).abandoned.load(std::memory_order_acquire);
}

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->io_count; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
  for (auto& lane : impl_->lanes) {
    impl_->threads.emplace_back([&lane] { lane.io.run(); });
  }
}

void Runtime::block_on(std::function<void(std::function<void(std::exception_ptr)>)> body) {
  start();
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  asio::post(impl_->io, [body = std::move(body), promise]() mutable {
    auto once = std::make_shared<std::once_flag>();
    auto done = [promise, once](std::exception_ptr failure) {
      std::call_once(*once, [&] {
        if (failure) {
          promise->set_exception(failure);
        } else {
          promise->set_value();
        }
      });
    };
    try {
      body(done);
    } catch (...) {
      done(std::current_exception());
    }
  });
  future.get();
}

const std::atomic<bool>& Runtime::stopping() const { return impl_->stopping; }

void Runtime::stop() {
  impl_->stopping.store(true);
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& lane : impl_->lanes) {
    lane.guard.reset();
    lane.io.stop();
  }
  impl_->blocking.stop();
}

void Runtime::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->joined) return;
    impl_->joined = true;
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.join();
}

}  // namespace base
