/*
 * Each make() builds one shared state and hands it to a sender and a receiver; it lives until the
 * last holder lets go. Senders change it under its mutex, then run the registered wakers with the
 * mutex free, so a waker may call back into the same signal. A receiver counts as settled once a
 * value is there or the sender has closed. on_settle checks this and registers the waker under one
 * lock, so no change can slip in between.
 */
#include "assistant/signal.hpp"

#include <vector>

namespace assistant {

namespace detail {

// Expects the lock held and leaves it released. The wakers are copied first because another thread
// may change the map during the calls. They stay registered, so one waker can run on cancel() and
// again on close(), and a copied one may still run after remove_waker has returned.
void SignalCore::wake(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> calls;
  for (auto& [id, w] : wakers) calls.push_back(w);
  lock.unlock();
  for (auto& w : calls) w();
}

// The caller must hold the mutex, whereas remove_waker takes it itself. Ids count up from 1, which
// leaves 0 to mean that nothing was registered.
std::uint64_t SignalCore::add_waker(std::function<void()> waker) {
  const std::uint64_t id = next_waker++;
  wakers.emplace(id, std::move(waker));
  return id;
}

void SignalCore::remove_waker(std::uint64_t id) {
  std::lock_guard lock(mutex);
  wakers.erase(id);
}

}  // namespace detail

struct CancelSender::State : detail::SignalCore {
  bool value = false;
};

std::pair<CancelSender, CancelReceiver> CancelSender::make() {
  auto s = std::make_shared<State>();
  return {CancelSender(s), CancelReceiver(s)};
}

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
  if (this != &o) {
    // Settles receivers of the signal being replaced; dropping the pointer alone would leave them
    // waiting.
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

CancelSender::~CancelSender() { close(); }

void CancelSender::close() {
  if (!s_) return;
  std::unique_lock lock(s_->mutex);
  s_->sender_gone = true;
  s_->wake(lock);
  // wake() has already released the lock, so the mutex may be destroyed with the state here.
  s_.reset();
}

void CancelSender::cancel() {
  if (!s_) return;
  std::unique_lock lock(s_->mutex);
  // A repeated cancel changes nothing and wakes nobody.
  if (s_->value) return;
  s_->value = true;
  s_->wake(lock);
}

bool CancelSender::cancelled() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  return s_->value;
}

bool CancelReceiver::cancelled() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  return s_->value;
}

bool CancelReceiver::settled() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mutex);
  return s_->value || s_->sender_gone;
}

std::uint64_t CancelReceiver::on_settle(std::function<void()> waker) const {
  if (!s_) {
    waker();
    return 0;
  }
  std::unique_lock lock(s_->mutex);
  if (s_->value || s_->sender_gone) {
    // The waker may take this mutex itself, for example through settled().
    lock.unlock();
    waker();
    return 0;
  }
  return s_->add_waker(std::move(waker));
}

void CancelReceiver::forget(std::uint64_t waker) const {
  if (s_ && waker) s_->remove_waker(waker);
}

struct AnswerSender::State : detail::SignalCore {
  std::optional<ToolAnswer> answer;
  bool receiver_gone = false;
  bool used = false;
};

std::pair<AnswerSender, AnswerReceiver> AnswerSender::make() {
  auto s = std::make_shared<State>();
  return {AnswerSender(s), AnswerReceiver(s)};
}

AnswerSender& AnswerSender::operator=(AnswerSender&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

void AnswerSender::close() {
  if (!s_) return;
  std::unique_lock lock(s_->mutex);
  // An answer sent earlier stays in the slot and can still be taken.
  s_->sender_gone = true;
  s_->wake(lock);
  s_.reset();
}

bool AnswerSender::send(ToolAnswer answer) {
  if (!s_) return false;
  std::unique_lock lock(s_->mutex);
  // used stays set after take() has emptied the slot, so a second answer is refused even then.
  if (s_->receiver_gone || s_->used) return false;
  s_->used = true;
  s_->answer = std::move(answer);
  s_->wake(lock);
  return true;
}

AnswerReceiver::~AnswerReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  s_->receiver_gone = true;
  s_->wakers.clear();
}

std::optional<ToolAnswer> AnswerReceiver::take() {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mutex);
  std::optional<ToolAnswer> out = std::move(s_->answer);
  // A moved-from optional still holds a value, so without the reset settled() would keep reporting
  // an answer.
  s_->answer.reset();
  return out;
}

bool AnswerReceiver::settled() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mutex);
  return s_->answer.has_value() || s_->sender_gone;
}

std::uint64_t AnswerReceiver::on_settle(std::function<void()> waker) const {
  if (!s_) {
    waker();
    return 0;
  }
  std::unique_lock lock(s_->mutex);
  if (s_->answer.has_value() || s_->sender_gone) {
    lock.unlock();
    waker();
    return 0;
  }
  return s_->add_waker(std::move(waker));
}

void AnswerReceiver::forget(std::uint64_t waker) const {
  if (s_ && waker) s_->remove_waker(waker);
}

}  // namespace assistant
