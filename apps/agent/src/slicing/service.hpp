#pragma once
// The slicing service: every slice job of the agent, at most one running at a time. A job runs
// through a SliceRunner and is raced against its cancel; records stay in memory while the agent
// runs. Each change of a job is announced on the slice event channel.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/broadcast.hpp"
#include "core/events.hpp"
#include "slicing/job.hpp"

namespace slicing {

// Runs one slice. `start` begins the run and returns its cancel: calling it drops the run (its
// daemon ends), after which `done` is not called. Otherwise `done` is called exactly once, on
// any thread.
class SliceRunner {
 public:
  virtual ~SliceRunner() = default;
  virtual std::function<void()> start(SliceFileParams params,
                                      std::function<void(RunOutcome)> done) = 0;
};

struct SliceServiceError {
  enum class Kind { AlreadySlicing, NoSuchJob };
  Kind kind;
  std::string id;
  // "already slicing job <id>" or "no such slice job: <id>".
  std::string text() const;
};

// A print job id, or why the print failed.
struct PrintOutcome {
  std::variant<std::string, std::string> value;  // index 0: print job id; 1: failure text
  static PrintOutcome job(std::string id) {
    return {std::variant<std::string, std::string>(std::in_place_index<0>, std::move(id))};
  }
  static PrintOutcome failure(std::string text) {
    return {std::variant<std::string, std::string>(std::in_place_index<1>, std::move(text))};
  }
};

class SlicingService {
 public:
  SlicingService(std::shared_ptr<SliceRunner> runner, base::Broadcast<core::SliceEvent> events);

  std::expected<std::string, SliceServiceError> submit(SliceFileParams params);
  std::expected<SliceJob, SliceServiceError> status(const std::string& job_id) const;
  std::expected<void, SliceServiceError> cancel(const std::string& job_id);
  base::Receiver<core::SliceEvent> subscribe();
  std::expected<void, SliceServiceError> record_print_outcome(const std::string& job_id,
                                                              PrintOutcome outcome);
  std::optional<SlicePresets> presets_for_gcode(const std::string& path) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace slicing
