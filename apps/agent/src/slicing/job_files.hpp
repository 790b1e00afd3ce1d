#pragma once
// The agent's own folder of one slice run, in the slice folder: the model the daemon imports (a
// link to, or a copy of, the file the request opened and judged) and the G-code the daemon
// exports there, which the agent then writes into the caller's destination through the folder
// judged at the call. The daemon is thus handed no path a caller could still swap. Blocking file
// work throughout: run it on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "base/slice_dir.hpp"

namespace slicing {

class JobFiles {
 public:
  // Makes the folder and places the model there under the caller's file name (so that the
  // daemon tells the model's kind by its extension). Throws base::Error.
  static std::shared_ptr<JobFiles> make(const base::CallerFile& model, const std::string& input);

  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;
  // Removes the folder if remove() did not.
  ~JobFiles();

  const std::filesystem::path& model() const { return model_; }
  // Where the daemon is asked to export the G-code.
  std::filesystem::path export_path() const { return folder_.path() / "export.gcode"; }

  // `text` with the placed model named as the caller named it.
  std::string as_caller_named(std::string text) const;

  // Writes the exported G-code at `destination`, into the folder held since the call: a failure
  // text when the caller's path no longer leads to that folder, when `replace` is false and a
  // file stands at the name by now, or when the write fails; none when it was written.
  std::optional<std::string> publish(const base::CallerDestination& destination,
                                     bool replace) const;

  // Links the daemon's copy of the G-code in the slice folder (`gcode_path`, a slice output
  // there) into this run's folder: a start that finds the folder abandoned by a killed run
  // removes the copy with it. Anything else, and a failure, is left alone.
  void claim_slice_output(const std::filesystem::path& gcode_path) const;

  void remove();

 private:
  JobFiles(base::HeldFolder folder, std::filesystem::path model, std::string input)
      : folder_(std::move(folder)), model_(std::move(model)), input_(std::move(input)) {}
  // Held while the run lasts: a start-up's sweep (this agent's next, or another agent's) takes
  // a folder nobody holds for one a killed run left.
  base::HeldFolder folder_;
  std::filesystem::path model_;
  std::string input_;
};

// Removes `path` when it is a slice output of the user's slice folder (by its folder and name);
// anything else, and a failure, is left alone.
void remove_slice_output(const std::filesystem::path& path);

}  // namespace slicing
