#include "base/runtime.hpp"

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

struct Runtime::Impl {
  Impl(std::size_t io_threads, std::size_t blocking_threads)
      : io_count(io_threads), io(static_cast<int>(io_threads)), blocking(blocking_threads),
        blocking_count(blocking_threads), guard(asio::make_work_guard(io)) {}

  std::size_t io_count;
  asio::io_context io;
  asio::thread_pool blocking;
  std::size_t blocking_count;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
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

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads) {
  if (io_threads == 0) io_threads = default_io_threads();
  if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(8, io_threads);
  impl_ = std::make_unique<Impl>(io_threads, blocking_threads);
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking() { return impl_->blocking; }
std::size_t Runtime::io_thread_count() const { return impl_->io_count; }
std::size_t Runtime::blocking_thread_count() const { return impl_->blocking_count; }

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->io_count; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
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

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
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
