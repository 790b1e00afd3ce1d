/*
 * Keeps the records of all slice jobs and lets one run at a time. submit() takes the single slot,
 * stores the job and starts the runner; the run's end and cancel() then race for the job's Settle
 * flag, and the winner alone calls finish(). That writes the final state, announces it and frees
 * the slot. Readers get copies taken under a lock, so nobody outside holds a reference into the
 * maps.
 */
#include "slicing/service.hpp"

#include <atomic>

#include "base/ulid.hpp"
#include "base/utf8.hpp"

namespace slicing {

std::string SliceServiceError::text() const {
  return kind == Kind::AlreadySlicing ? "already slicing job " + base::excerpt(id)
                                      : "no such slice job: " + base::excerpt(id);
}

// One settle flag per job: the first of the run's end and its cancel decides the outcome.
struct Settle {
  std::atomic<bool> done{false};
  // exchange() returns the old value: the first caller sees false and gets true, every later one
  // sees true and gets false. The test and the set are one atomic step, so two threads cannot both
  // win.
  bool claim() { return !done.exchange(true); }
};

// State behind the service, which runner callbacks reach through a weak pointer. Where locks nest,
// the order is current_mutex, then cancels_mutex, then jobs_mutex; finish() nests the first two
// and cancel() the last two. Taking them in another order could deadlock.
struct SlicingService::Shared {
  std::shared_ptr<SliceRunner> runner;
  mutable std::mutex jobs_mutex;
  std::map<std::string, SliceJob> jobs;
  mutable std::mutex presets_mutex;
  std::map<std::string, SlicePresets> presets;
  std::mutex current_mutex;
  std::optional<std::string> current;
  std::mutex cancels_mutex;
  struct Cancel {
    std::shared_ptr<Settle> settle;
    std::function<void()> drop;
  };
  std::map<std::string, Cancel> cancels;
  base::Broadcast<core::SliceEvent> events;

  Shared(std::shared_ptr<SliceRunner> r, base::Broadcast<core::SliceEvent> e)
      : runner(std::move(r)), events(std::move(e)) {}

  void announce(const SliceJob& job) { events.send(core::SliceEvent{job.to_json()}); }

  // Applies an end to the job, announces it and frees the slot.
  void finish(const std::string& id, std::optional<RunOutcome> outcome) {
    // Filled under jobs_mutex and sent after its release, so receivers get a consistent record and
    // sending does not hold up status().
    std::optional<SliceJob> snapshot;
    {
      std::lock_guard lock(jobs_mutex);
      if (auto it = jobs.find(id); it != jobs.end()) {
        SliceJob& job = it->second;
        // No outcome at all stands for a cancel; an outcome holding an error is a failed run.
        if (!outcome) {
          job.state = record::SliceJobState::Canceled;
        } else if (*outcome) {
          job.state = record::SliceJobState::Completed;
          job.gcode_path = (*outcome)->gcode_path;
          job.suggested_filename = (*outcome)->suggested_filename;
          job.total_layers = (*outcome)->total_layers;
          job.warnings = (*outcome)->warnings;
        } else {
          job.state = record::SliceJobState::Failed;
          job.error = outcome->error();
        }
        snapshot = job;
      }
    }
    // The slot is held while the end is announced and freed before anyone can take it again, so
    // a caller who hears the end may slice at once, and never hears a newer job before it.
    std::lock_guard slot(current_mutex);
    if (snapshot) announce(*snapshot);
    {
      std::lock_guard lock(cancels_mutex);
      // Does nothing when cancel() got here first, since it has already taken the entry out.
      cancels.erase(id);
    }
    // Frees the slot only if it still belongs to this job.
    if (current == id) current.reset();
  }
};

SlicingService::SlicingService(std::shared_ptr<SliceRunner> runner,
                               base::Broadcast<core::SliceEvent> events)
    : shared_(std::make_shared<Shared>(std::move(runner), std::move(events))) {}

std::expected<std::string, SliceServiceError> SlicingService::submit(SliceFileParams params) {
  std::string id = base::new_ulid();
  {
    // The check and the taking share one lock, so of two simultaneous submits only one gets the
    // slot. The other is refused before any record of it exists.
    std::lock_guard lock(shared_->current_mutex);
    if (shared_->current) {
      return std::unexpected(
          SliceServiceError{SliceServiceError::Kind::AlreadySlicing, *shared_->current});
    }
    shared_->current = id;
  }
  SliceJob job;
  job.job_id = id;
  {
    std::lock_guard lock(shared_->jobs_mutex);
    shared_->jobs[id] = job;
  }
  {
    std::lock_guard lock(shared_->presets_mutex);
    // Must come before `params` is moved into the runner further down.
    shared_->presets[id] = params.presets;
  }
  // Announced before the run starts, so "slicing" reaches subscribers ahead of any end of the job.
  shared_->announce(job);
  auto settle = std::make_shared<Settle>();
  // The cancel entry exists before the run starts, so a cancel can always find it.
  {
    std::lock_guard lock(shared_->cancels_mutex);
    shared_->cancels[id] = Shared::Cancel{settle, nullptr};
  }
  std::weak_ptr<Shared> weak = shared_;
  // No lock is held here, so the runner may call back even from within start(). The weak pointer
  // keeps a run from prolonging the service's state: an end that comes after the service is gone
  // is discarded.
  auto drop = shared_->runner->start(std::move(params), [weak, id, settle](RunOutcome outcome) {
    if (!settle->claim()) return;
    if (auto shared = weak.lock()) shared->finish(id, std::move(outcome));
  });
  {
    std::lock_guard lock(shared_->cancels_mutex);
    // Looks the entry up instead of using operator[]: a run that has already ended erased it, and
    // operator[] would create it anew for a finished job.
    if (auto it = shared_->cancels.find(id); it != shared_->cancels.end()) it->second.drop = drop;
  }
  return id;
}

std::expected<SliceJob, SliceServiceError> SlicingService::status(const std::string& job_id) const {
  std::lock_guard lock(shared_->jobs_mutex);
  auto it = shared_->jobs.find(job_id);
  if (it == shared_->jobs.end()) {
    return std::unexpected(SliceServiceError{SliceServiceError::Kind::NoSuchJob, job_id});
  }
  return it->second;
}

std::expected<void, SliceServiceError> SlicingService::cancel(const std::string& job_id) {
  std::optional<Shared::Cancel> entry;
  {
    std::lock_guard lock(shared_->cancels_mutex);
    if (auto it = shared_->cancels.find(job_id); it != shared_->cancels.end()) {
      // Taken out under the lock but acted on after its release, because finish() locks
      // cancels_mutex itself and a std::mutex cannot be locked twice by one thread.
      entry = std::move(it->second);
      shared_->cancels.erase(it);
    } else {
      std::lock_guard jobs_lock(shared_->jobs_mutex);
      // No cancel entry but a known job means that it has ended or another cancel took it:
      // success, with nothing to do. Only an id without a record is an error.
      if (!shared_->jobs.contains(job_id)) {
        return std::unexpected(SliceServiceError{SliceServiceError::Kind::NoSuchJob, job_id});
      }
      return {};
    }
  }
  // If the run's end claimed the flag first, its outcome stands and this call still reports
  // success.
  if (entry->settle->claim()) {
    if (entry->drop) entry->drop();
    shared_->finish(job_id, std::nullopt);
  }
  return {};
}

base::Receiver<core::SliceEvent> SlicingService::subscribe() { return shared_->events.subscribe(); }

std::expected<void, SliceServiceError> SlicingService::record_print_outcome(
    const std::string& job_id, PrintOutcome outcome) {
  SliceJob snapshot;
  {
    std::lock_guard lock(shared_->jobs_mutex);
    auto it = shared_->jobs.find(job_id);
    if (it == shared_->jobs.end()) {
      return std::unexpected(SliceServiceError{SliceServiceError::Kind::NoSuchJob, job_id});
    }
    // Chosen by index because both alternatives are strings, so the type cannot tell them apart.
    // The job's state is not touched; the record is just announced again with the new field.
    if (outcome.value.index() == 0)
      it->second.print_job_id = std::get<0>(outcome.value);
    else
      it->second.print_error = std::get<1>(outcome.value);
    snapshot = it->second;
  }
  shared_->announce(snapshot);
  return {};
}

std::optional<SlicePresets> SlicingService::presets_for_gcode(const std::string& path) const {
  std::optional<std::string> latest;
  {
    std::lock_guard lock(shared_->jobs_mutex);
    for (const auto& [id, job] : shared_->jobs) {
      // Several jobs may have produced the same path over time. The map is walked in id order and
      // each match overwrites the last, so the greatest id wins. Jobs that failed or were canceled
      // do not count.
      if (job.state == record::SliceJobState::Completed && job.gcode_path == path) latest = id;
    }
  }
  if (!latest) return std::nullopt;
  std::lock_guard lock(shared_->presets_mutex);
  auto it = shared_->presets.find(*latest);
  if (it == shared_->presets.end()) return std::nullopt;
  return it->second;
}

}  // namespace slicing
