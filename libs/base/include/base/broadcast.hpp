#pragma once
// A bounded broadcast channel. Every receiver sees every value sent after it subscribed, in the
// order of sending. The channel keeps the last `capacity` values; a receiver that falls further
// behind loses the oldest ones, and its next receive reports how many it missed before it goes on
// with the oldest value still held. When the last sender is gone, receivers drain what is held
// and then report Closed.
//
// No executor here: `try_recv` never blocks, and `set_waker` registers a callback that runs
// (on the sending thread, outside the channel's lock) after each send and on close, so an async
// wait can be built on top by whoever owns an executor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

enum class RecvStatus { Value, Lagged, Empty, Closed };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;    // with Value
  std::uint64_t missed = 0;  // with Lagged
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::size_t capacity;
  std::mutex mutex;
  std::deque<T> buffer;  // values with sequence numbers [head, tail)
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Mirrors of `tail` and of `senders > 0`, written under the mutex: a receiver that has read
  // everything learns so without taking the lock, which every connection polls after each call.
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> open{true};
  std::uint64_t next_waker_id = 1;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> wakers;

  std::vector<std::shared_ptr<const std::function<void()>>> wakers_copy() {
    std::vector<std::shared_ptr<const std::function<void()>>> out;
    out.reserve(wakers.size());
    for (auto& [id, w] : wakers) out.push_back(w);
    return out;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side. Copies are further senders of the same channel.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      Broadcast copy(other);
      swap(copy);
    }
    return *this;
  }
  Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { release(); }

  void swap(Broadcast& other) noexcept { state_.swap(other.state_); }

  // Sends to every current receiver. Returns the number of receivers; with none the value is
  // dropped at once (nobody subscribed later will ever see it).
  std::size_t send(T value) {
    std::vector<std::shared_ptr<const std::function<void()>>> wake;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      if (state_->buffer.size() == state_->capacity) {
        state_->buffer.pop_front();
        ++state_->head;
      }
      state_->buffer.push_back(std::move(value));
      ++state_->tail;
      state_->published.store(state_->tail, std::memory_order_release);
      wake = state_->wakers_copy();
    }
    for (auto& w : wake) (*w)();
    return receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<const std::function<void()>>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->open.store(false, std::memory_order_release);
        wake = state_->wakers_copy();
      }
    }
    for (auto& w : wake) (*w)();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// The receiving side. Move-only; dropping it unsubscribes.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), waker_id_(other.waker_id_) {
    other.waker_id_ = 0;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      waker_id_ = other.waker_id_;
      other.waker_id_ = 0;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next outcome without waiting: a value, a lag report (after which the receiver goes on
  // with the oldest value held), Empty, or Closed once no sender is left and all is drained.
  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!state_) {
      out.status = RecvStatus::Closed;
      return out;
    }
    if (next_ == state_->published.load(std::memory_order_acquire) &&
        state_->open.load(std::memory_order_acquire)) {
      return out;  // Empty
    }
    std::lock_guard lock(state_->mutex);
    if (next_ < state_->head) {
      out.status = RecvStatus::Lagged;
      out.missed = state_->head - next_;
      next_ = state_->head;
      return out;
    }
    if (next_ < state_->tail) {
      out.status = RecvStatus::Value;
      out.value.emplace(state_->buffer[static_cast<std::size_t>(next_ - state_->head)]);
      ++next_;
      return out;
    }
    out.status = state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    return out;
  }

  // Registers the callback run after every send and on close (replacing an earlier one). It runs
  // on the sender's thread and must not block; typically it posts a wake-up to an executor. A
  // send racing with the receiver's destruction may still run it once afterwards, so it must
  // hold only what it keeps alive itself (a shared or weak pointer, never `this`).
  void set_waker(std::function<void()> waker) {
    if (!state_) return;
    auto shared = std::make_shared<const std::function<void()>>(std::move(waker));
    std::lock_guard lock(state_->mutex);
    if (waker_id_ == 0) waker_id_ = state_->next_waker_id++;
    state_->wakers[waker_id_] = std::move(shared);
  }
  void clear_waker() {
    if (!state_ || waker_id_ == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.erase(waker_id_);
    waker_id_ = 0;
  }

  // A new receiver of the same channel, starting at the values sent from now on.
  Receiver resubscribe() const { return state_ ? Receiver(state_) : Receiver(); }

  bool valid() const { return static_cast<bool>(state_); }

 private:
  template <class>
  friend class Broadcast;

  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (waker_id_ != 0) state_->wakers.erase(waker_id_);
      --state_->receivers;
      // With nobody left to read them, held values only cost memory.
      if (state_->receivers == 0) {
        state_->buffer.clear();
        state_->head = state_->tail;
      }
    }
    waker_id_ = 0;
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t waker_id_ = 0;
};

}  // namespace base
