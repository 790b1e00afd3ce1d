/*
 * Keeps the shared state of running jobs in memory: cancel flags and source files by job id,
 * starts, unclaimed ends and bound prints by printer id. Each method holds mutex_ for its whole
 * body, so a single call is atomic but a sequence of calls is not; the print methods count on the
 * caller holding printing_mutex across a sequence. As mutex_ is taken inside it, printing_mutex
 * comes first in the lock order.
 */
#include "core/job_tracker.hpp"

namespace core {

std::shared_ptr<std::atomic<bool>> JobTracker::add(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The caller co-owns the flag, so it outlives remove(). Adding the same id again replaces the
  // entry, and cancel() then reaches only the newer flag.
  flags_[job_id] = flag;
  return flag;
}

void JobTracker::remove(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  flags_.erase(job_id);
}

bool JobTracker::cancel(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(job_id);
  if (it == flags_.end()) return false;
  it->second->store(true);
  return true;
}

void JobTracker::note_unclaimed_end(const std::string& printer_id, PrintEnd end) {
  std::lock_guard lock(mutex_);
  // One end is kept per printer, the latest replacing any earlier one. The steady clock keeps the
  // age test in take_unclaimed_end independent of changes to the system time.
  ends_[printer_id] = {std::move(end), std::chrono::steady_clock::now()};
}

std::optional<PrintEnd> JobTracker::take_unclaimed_end(
    const std::string& printer_id, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mutex_);
  auto it = ends_.find(printer_id);
  if (it == ends_.end()) return std::nullopt;
  auto [outcome, at] = it->second;
  // Erased before the age test, so a stale end is dropped too: one noted at 5 s and asked for
  // since 8 s gives none and is gone. An end exactly at `since` still counts.
  ends_.erase(it);
  if (at < since) return std::nullopt;
  return outcome;
}

void JobTracker::note_starting(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  auto& starts = starts_[printer_id];
  ++starts.in_flight;
  // Unlike in_flight, `sent` never goes down: two starts and one answer leave in_flight 1 and sent
  // 2.
  ++starts.sent;
}

void JobTracker::note_start_answered(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  if (it != starts_.end() && it->second.in_flight > 0) --it->second.in_flight;
}

bool JobTracker::starting(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  return it != starts_.end() && it->second.in_flight > 0;
}

std::uint64_t JobTracker::starts_sent(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  return it == starts_.end() ? 0 : it->second.sent;
}

void JobTracker::bind_print(const std::string& printer_id, const std::string& job_id) {
  std::lock_guard lock(mutex_);
  bound_[printer_id] = job_id;
}

void JobTracker::unbind_print(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  // Leaves an entry holding no job instead of erasing it: print_known() stays true while
  // bound_print() gives none. Only forget_print() goes back to unknown.
  bound_[printer_id].reset();
}

void JobTracker::forget_print(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  bound_.erase(printer_id);
}

bool JobTracker::print_known(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  return bound_.contains(printer_id);
}

std::optional<std::string> JobTracker::bound_print(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  auto it = bound_.find(printer_id);
  return it == bound_.end() ? std::nullopt : it->second;
}

void JobTracker::note_file(const std::string& job_id, const std::string& path) {
  std::lock_guard lock(mutex_);
  files_[job_id] = path;
}

std::map<std::string, std::string> JobTracker::files() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk it without the lock and call forget_file() meanwhile.
  return files_;
}

void JobTracker::forget_file(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  files_.erase(job_id);
}

}  // namespace core
