#pragma once
// Waiting for a receiver's next value in a test, however long the agent takes: the receiver's
// waker wakes the test, so nothing depends on a pause being long enough.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/broadcast.hpp"

namespace base {

// The next value, skipping a lag; nothing when the channel closed or `limit` passed first.
template <class T>
std::optional<T> next_value(Receiver<T>& rx,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  struct Bell {
    std::mutex m;
    std::condition_variable cv;
    bool rung = false;
  };
  // A send racing the end of the wait may still ring it: the bell is the waker's own.
  auto bell = std::make_shared<Bell>();
  rx.set_waker([bell] {
    {
      std::lock_guard lock(bell->m);
      bell->rung = true;
    }
    bell->cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<T> out;
  for (;;) {
    auto got = rx.try_recv();
    if (got.status == RecvStatus::Value) {
      out = std::move(*got.value);
      break;
    }
    if (got.status == RecvStatus::Closed) break;
    if (got.status == RecvStatus::Lagged) continue;
    std::unique_lock lock(bell->m);
    if (!bell->cv.wait_until(lock, deadline, [&] { return bell->rung; })) break;
    bell->rung = false;
  }
  rx.clear_waker();
  return out;
}

}  // namespace base
