#pragma once
// What a call that slices, or resolves what it would slice with, reads and checks before any
// work: the preset choice and printer of `profile.resolve*`, `agent.print.request_confirm` and
// `agent.slice.*`, the slice file's parameters and paths, and the preflight checks that
// `profile.resolve_slice_once` and `agent.slice.file` share. Read-only towards profiles: nothing
// is written and no event is sent. Blocking (store reads): the caller runs it off the io threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/resolve/config.hpp"
#include "profile/store/store.hpp"
#include "requests/member_params.hpp"
#include "server/rpc_error.hpp"

namespace dispatch::slice_params {

using server::RpcError;

// A call's params decoded once, as the members these calls read; the readers below take them.
requests::SliceMembers decode_members(const nlohmann::json& params);

// A call's "presets" member (of the slice members, or of a method's own record) as the preset
// choice: absent, null or not an object is no choice; an object past its bound is refused.
std::expected<profile::store::SlicePresetOverride, RpcError> read_presets(
    const requests::PresetSelection& presets);
// "printer_id" when it is a non-empty string.
std::optional<std::string> read_printer_id(const requests::SliceMembers& params);
// True only for the JSON value true.
bool read_allow_nozzle_mismatch(const requests::SliceMembers& params);
// "job_id" when it is a non-empty string, else "missing job_id".
std::expected<std::string, RpcError> read_job_id(const requests::SliceMembers& params);

struct SliceFileParams {
  std::string input;
  std::optional<std::string> printer_id;
  std::optional<std::string> output;
  bool from_agent = true;  // always set; the slicing service gives it its meaning
  std::optional<std::string> print_to;
  profile::store::SlicePresetOverride presets;
  bool allow_nozzle_mismatch = false;
};
std::expected<SliceFileParams, RpcError> read_slice_file(const requests::SliceMembers& params);

// What check_slice_paths judged, for the job to work from: the model opened once (none, with
// the reason, when it did not open: the job reports that), and the output's folder held open.
// The job reads the model and writes the G-code only through these, never through the paths
// again, so nothing swapped in after the check is read or written over.
struct CheckedSlicePaths {
  std::shared_ptr<const base::CallerFile> model;
  std::string model_error;
  std::shared_ptr<const base::CallerDestination> output;
};

// The paths of a slice request, checked before any work (blocking: the blocking pool). The
// input must be a regular file (not a FIFO, a device or a folder) that is not one of the agent's
// own, by the open file (a hard link to agent.endpoint elsewhere is refused). The output must
// be an absolute file path whose folder, and whose file when it exists (links followed), lie
// outside `data_dir`: the G-code must never replace agent.db or another of the agent's files.
// An assistant (`from_assistant`) may not replace any existing file.
std::expected<CheckedSlicePaths, RpcError> check_slice_paths(const SliceFileParams& params,
                                                             const std::filesystem::path& data_dir,
                                                             bool from_assistant);

// Preflight checks, in the order the router runs them (machine fit and nozzles aside).
std::expected<void, RpcError> check_machine_fit(const profile::store::PresetStore& store,
                                                const profile::active_set::ActiveSet& set);
std::expected<void, RpcError> check_nozzle_mismatch(
    const std::vector<profile::resolve::NozzleConflict>& conflicts, bool allow);
std::expected<void, RpcError> check_lone_head(const profile::resolve::ResolvedConfig& config);
std::expected<void, RpcError> check_first_spool(const profile::active_set::ActiveSet& set);
// A slice names its machine: without one given or active the catalog's defaults would print
// for no machine the user has.
std::expected<void, RpcError> check_machine_chosen(const profile::active_set::ActiveSet& set);

// The ids a job slices with: machine, process, then each spool's filament (only the printing
// head's spools under a print-head plan), as hyphenated lower-case text.
std::vector<std::string> job_preset_ids(const profile::active_set::ActiveSet& set,
                                        const profile::resolve::ResolvedConfig& config);

// The ids of the selection a job was asked to slice with when its configuration does not
// resolve (the job reports that itself): the stored active set with `presets` applied. Empty
// when the set cannot be read or the selection names a preset that is not there.
std::vector<std::string> selection_preset_ids(profile::store::PresetStore& store,
                                              const profile::store::SlicePresetOverride& presets);

}  // namespace dispatch::slice_params
