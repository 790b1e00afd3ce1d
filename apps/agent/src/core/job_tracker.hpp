#pragma once
// The submit tasks' and the job watcher's shared bookkeeping of running jobs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/jobs.hpp"

namespace core {

// How a print ended on its printer: the job's final state and its error text.
struct PrintEnd {
  jobs::JobState state = jobs::JobState::Completed;
  std::optional<std::string> error;
};

// What the submit tasks and the job watcher share: the cancel flags of running submit jobs (so
// that a cancel reaches an upload in flight), and the prints that ended on a printer before their
// job was recorded `printing` (a short print can end before its start is even answered).
class JobTracker {
 public:
  std::shared_ptr<std::atomic<bool>> add(const std::string& job_id);
  void remove(const std::string& job_id);
  // Raises the job's flag; false when no task of that job is running.
  bool cancel(const std::string& job_id);

  // Held while a job is recorded `printing` and while the watcher looks for the printing job of
  // a printer whose print ended, so that an end is either seen on the job or kept here.
  std::mutex printing_mutex;
  // With printing_mutex held: an end no printing job claimed, and taking it back.
  void note_unclaimed_end(const std::string& printer_id, PrintEnd end);
  std::optional<PrintEnd> take_unclaimed_end(const std::string& printer_id,
                                             std::chrono::steady_clock::time_point since);
  // With printing_mutex held: a start on its way to the printer, from its sending until its job
  // is recorded printing or failed. Meanwhile an end on that printer is kept for the new print,
  // never given to an older job that still reads printing.
  void note_starting(const std::string& printer_id);
  void note_start_answered(const std::string& printer_id);
  bool starting(const std::string& printer_id) const;
  // How many starts have been sent to the printer: a print that starts and stops unheard is one
  // of them, and each has one end however many signs of it the printer gives.
  std::uint64_t starts_sent(const std::string& printer_id) const;

  // With printing_mutex held: the job whose print the printer is running now, as the watcher and
  // the submit tasks have heard it. Unknown until the watcher has heard the printer's print since
  // this run began (or since it last lost track); known to be no job's once that print ended or
  // another one began.
  void bind_print(const std::string& printer_id, const std::string& job_id);
  void unbind_print(const std::string& printer_id);
  void forget_print(const std::string& printer_id);
  bool print_known(const std::string& printer_id) const;
  std::optional<std::string> bound_print(const std::string& printer_id) const;

  // The local G-code each submitted job was sent from, so that the slice folder's sweep keeps
  // what an unfinished job uses. Entries go when the sweep finds their job finished.
  void note_file(const std::string& job_id, const std::string& path);
  std::map<std::string, std::string> files() const;
  void forget_file(const std::string& job_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<PrintEnd, std::chrono::steady_clock::time_point>> ends_;
  struct Starts {
    int in_flight = 0;
    std::uint64_t sent = 0;
  };
  std::map<std::string, Starts> starts_;
  std::map<std::string, std::optional<std::string>> bound_;
};

}  // namespace core
