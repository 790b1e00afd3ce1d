#pragma once
// The two small synchronisation pieces between a turn and the RPC calls that steer it: a watched
// boolean (the turn's cancel signal, false until cancelled) and a one-shot answer slot for a
// window request. Both are thread-safe and wake one registered callback on change; the Asio
// side that waits on them is in window.cpp.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace assistant {

namespace detail {
// Shared by both ends: a value, whether the sending side is gone, and wakers to call on change.
struct SignalCore {
  std::mutex mutex;
  bool sender_gone = false;
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;

  // Calls every waker once the lock is released.
  void wake(std::unique_lock<std::mutex>& lock);
  std::uint64_t add_waker(std::function<void()> waker);
  void remove_waker(std::uint64_t id);
};
}  // namespace detail

class CancelReceiver;

// Held by the hub for each running turn; dropping it closes the signal.
class CancelSender {
 public:
  static std::pair<CancelSender, CancelReceiver> make();
  CancelSender() = default;
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept;
  ~CancelSender();
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  explicit CancelSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void close();
  std::shared_ptr<State> s_;
  friend class CancelReceiver;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  bool cancelled() const;
  // True once cancelled or once the sending side is gone: a wait for the signal is over.
  bool settled() const;
  // Called (from any thread) when the signal settles; at once when it already has.
  std::uint64_t on_settle(std::function<void()> waker) const;
  void forget(std::uint64_t waker) const;

 private:
  explicit CancelReceiver(std::shared_ptr<CancelSender::State> s) : s_(std::move(s)) {}
  std::shared_ptr<CancelSender::State> s_;
  friend class CancelSender;
};

// The window's answer: its result (ok true; null when it gave none) or its error text.
using ToolAnswer = std::variant<nlohmann::json, std::string>;

class AnswerReceiver;

class AnswerSender {
 public:
  static std::pair<AnswerSender, AnswerReceiver> make();
  AnswerSender() = default;
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& o) noexcept;
  ~AnswerSender();
  // False when the receiver is gone (the answer is dropped) or the slot was used.
  bool send(ToolAnswer answer);

 private:
  struct State;
  explicit AnswerSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void close();
  std::shared_ptr<State> s_;
  friend class AnswerReceiver;
};

class AnswerReceiver {
 public:
  AnswerReceiver() = default;
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) noexcept = default;
  ~AnswerReceiver();
  // The answer once sent; settled without an answer when the sender went away.
  std::optional<ToolAnswer> take();
  bool settled() const;
  std::uint64_t on_settle(std::function<void()> waker) const;
  void forget(std::uint64_t waker) const;

 private:
  explicit AnswerReceiver(std::shared_ptr<AnswerSender::State> s) : s_(std::move(s)) {}
  std::shared_ptr<AnswerSender::State> s_;
  friend class AnswerSender;
};

}  // namespace assistant
