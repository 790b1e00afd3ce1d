/*
 * Counts outermost entries and parks callers on one condition variable while a hold is pending or
 * alive. A per-thread list of gates reveals a nested entry, which neither waits nor counts. An
 * entry must end on its own thread, because its destructor edits that thread's list.
 */
#include "profile/presets/writer_gate.hpp"

#include <algorithm>
#include <vector>

namespace profile::presets {
namespace {

// The gates this thread is inside, innermost last; a gate appears once per nested entry.
thread_local std::vector<const WriterGate*> gates_this_thread_is_in;

}  // namespace

WriterGate::Entry WriterGate::enter() {
  const bool nested = std::find(gates_this_thread_is_in.begin(), gates_this_thread_is_in.end(),
                                this) != gates_this_thread_is_in.end();
  if (!nested) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    ++writers_;
  }
  gates_this_thread_is_in.push_back(this);
  return Entry(this, !nested);
}

WriterGate::Entry::~Entry() {
  auto last = std::find(gates_this_thread_is_in.rbegin(), gates_this_thread_is_in.rend(), gate_);
  if (last != gates_this_thread_is_in.rend()) gates_this_thread_is_in.erase(std::next(last).base());
  if (outermost_) gate_->leave();
}

void WriterGate::leave() {
  std::lock_guard lock(mutex_);
  if (--writers_ == 0) changed_.notify_all();
}

WriterGate::Hold WriterGate::hold() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !held_; });
  // Set before waiting for the writers, so new outer writes queue up; nested ones still pass, or
  // the count could never reach zero.
  held_ = true;
  changed_.wait(lock, [&] { return writers_ == 0; });
  return Hold(this);
}

WriterGate::Hold::~Hold() {
  if (gate_) gate_->let_go();
}

void WriterGate::let_go() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

}  // namespace profile::presets
