#pragma once
// A slice job as the slicing service keeps it and as `agent.slice.status` and
// `agent.slice.event` show it, the parameters a job starts from, and what a run yields.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "profile/store/store.hpp"
#include "record/enums.hpp"

namespace slicing {

using SlicePresets = profile::store::SlicePresetOverride;

struct SliceFileParams {
  std::string input;
  std::optional<std::string> printer_id;
  std::optional<std::string> output;
  std::optional<std::string> print_to;
  SlicePresets presets;
  // What the request's check judged, the only ways the run reaches the caller's files: the model
  // opened once (none, with why it did not open), the output's folder held open, and whether
  // the G-code may replace a file already there.
  std::shared_ptr<const base::CallerFile> model;
  std::string model_error;
  std::shared_ptr<const base::CallerDestination> destination;
  bool replace_output = true;
};

struct SliceJob {
  std::string job_id;
  record::SliceJobState state = record::SliceJobState::Slicing;
  std::optional<std::string> gcode_path;
  std::optional<std::uint32_t> total_layers;
  std::optional<std::string> suggested_filename;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  std::optional<std::string> print_job_id;
  std::optional<std::string> print_error;

  // Absent fields and an empty warning list are left out.
  nlohmann::json to_json() const;
};

// "slicing", "completed", "failed" or "canceled".
std::string_view state_text(record::SliceJobState state);

// What a run yields when the daemon has sliced.
struct RunResult {
  std::string daemon_job_id;
  std::string gcode_path;
  std::string suggested_filename;
  std::vector<std::string> warnings;
  std::uint32_t total_layers = 0;
};
using RunOutcome = std::expected<RunResult, std::string>;

// How a run ended, as the runner passes it on: the outcome the job records and, for a failure,
// the cause the daemon gave when its text leaves it out (a rejected call's error data, such as
// the OS error under a failed write). The cause goes to the log only.
struct RunEnd {
  RunEnd() = default;
  RunEnd(RunOutcome o, std::string c = {}) : outcome(std::move(o)), cause(std::move(c)) {}
  RunOutcome outcome{std::unexpect};
  std::string cause;
};

// The project title of an input path: its file stem, or "agent slice" without one.
std::string project_title(const std::string& input);

// The bed centre of a configuration document: per axis, half of the machine's "bed_size_x" /
// "bed_size_y", else half of the largest coordinate of its "printable_area", else 200.
std::pair<double, double> bed_center(const nlohmann::json& config);

// The non-blank strings of a completed event's "warnings", kept as they are.
std::vector<std::string> slice_warnings(const nlohmann::json& event);

}  // namespace slicing
