/*
 * Turns the members of a slice request into typed parameters and refuses, with the RPC error the
 * caller will see, what must not reach the slicing service. The work falls into three stages: the
 * readers look at the request's values, check_slice_paths opens the named files and judges them,
 * and the remaining checks judge the resolved profile selection. start_slice in slice_jobs.cpp
 * runs after the first two and applies the third. The functions keep no state between calls;
 * results and refusals travel in std::expected.
 */
#include "dispatch/slice_params.hpp"

#include <sys/stat.h>

#include <limits>

#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/active_set/units.hpp"
#include "record/json.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::slice_params {
namespace {

using nlohmann::json;
using profile::store::SlicePresetOverride;

// Absent, of the wrong type and empty all come out as nullopt. An optional member such as
// printer_id is then treated as not given, while a required one gets its "missing" error from the
// caller.
std::optional<std::string> non_empty_text(const requests::Member<std::string>& member) {
  if (!member.read || member.read->empty()) return std::nullopt;
  return *member.read;
}

// Only an absent member means no choice. A value of the wrong type or one that is not an id is
// refused, since ignoring it would slice with a preset the caller did not ask for.
std::expected<std::optional<record::Uuid>, RpcError> read_preset_id(
    const requests::Member<std::string>& member, const char* key) {
  if (!member.given()) return std::nullopt;
  if (!member.read)
    return std::unexpected(RpcError::invalid_params(std::string(key) + " must be a string"));
  const std::string& text = *member.read;
  auto id = record::Uuid::parse(text);
  if (!id) {
    return std::unexpected(
        RpcError::invalid_params(std::string(key) + " is not a preset id: " + base::excerpt(text)));
  }
  return *id;
}

std::expected<std::optional<std::uint32_t>, RpcError> read_spool_idx(
    const requests::Member<std::uint32_t>& member) {
  // Absent leaves the spool open, but a given value that does not read as an unsigned 32-bit
  // number, such as -1, is refused and quoted back.
  if (!member.given()) return std::nullopt;
  if (member.read) return *member.read;
  return std::unexpected(RpcError::invalid_params(
      "filament_spool_idx is not a spool: " + base::excerpt(record::to_compact(member.refused))));
}

}  // namespace

requests::SliceMembers decode_members(const json& params) {
  return read_members<requests::SliceMembers>(params);
}

std::expected<SlicePresetOverride, RpcError> read_presets(const requests::PresetSelection& given) {
  SlicePresetOverride out;
  if (!given.read) {
    // Of the unreadable selections only one that exceeds its bound is an error; otherwise the
    // empty override is returned and the active presets apply.
    if (requests::past_its_bound(requests::lack_of(given))) {
      return std::unexpected(RpcError::invalid_params("presets: " + given.read.error().message));
    }
    return out;
  }
  const auto presets = read_members<requests::SlicePresetMembers>(json(*given.read));
  auto machine = read_preset_id(presets.machine_preset_id, "machine_preset_id");
  if (!machine) return std::unexpected(machine.error());
  auto process = read_preset_id(presets.process_preset_id, "process_preset_id");
  if (!process) return std::unexpected(process.error());
  auto filament = read_preset_id(presets.filament_preset_id, "filament_preset_id");
  if (!filament) return std::unexpected(filament.error());
  auto spool = read_spool_idx(presets.filament_spool_idx);
  if (!spool) return std::unexpected(spool.error());
  out.machine_preset_id = *machine;
  out.process_preset_id = *process;
  out.filament_preset_id = *filament;
  out.filament_spool_idx = *spool;
  return out;
}

std::optional<std::string> read_printer_id(const requests::SliceMembers& params) {
  return non_empty_text(params.printer_id);
}

bool read_allow_nozzle_mismatch(const requests::SliceMembers& params) {
  // Permission needs a real boolean: the string "true" does not read as one, gives false here, and
  // a nozzle mismatch is still refused.
  return params.allow_nozzle_mismatch.value().value_or(false);
}

std::expected<std::string, RpcError> read_job_id(const requests::SliceMembers& params) {
  auto id = non_empty_text(params.job_id);
  if (!id) return std::unexpected(RpcError::invalid_params("missing job_id"));
  return *id;
}

// Stops at the first refusal, in the order input, presets, output, so a request with several
// faults names only the earliest. Whether the files exist and where they lead is left to
// check_slice_paths.
std::expected<SliceFileParams, RpcError> read_slice_file(const requests::SliceMembers& p) {
  SliceFileParams out;
  auto input = non_empty_text(p.input);
  if (!input) return std::unexpected(RpcError::invalid_params("missing input"));
  out.input = std::move(*input);
  if (auto refused = refuse_unusable_path("input", out.input))
    return std::unexpected(std::move(*refused));
  auto presets = read_presets(p.presets);
  if (!presets) return std::unexpected(presets.error());
  out.presets = std::move(*presets);
  out.printer_id = non_empty_text(p.printer_id);
  out.output = non_empty_text(p.output);
  if (out.output) {
    if (auto refused = refuse_unusable_path("output", *out.output))
      return std::unexpected(std::move(*refused));
  }
  out.print_to = non_empty_text(p.print_to);
  out.allow_nozzle_mismatch = read_allow_nozzle_mismatch(p);
  return out;
}

// Opens the model and the output's folder and returns those open objects, not just their names, so
// the job receives what was judged here. It blocks on the file system and therefore belongs on the
// blocking pool. The model is judged first, then the output.
std::expected<CheckedSlicePaths, RpcError> check_slice_paths(const SliceFileParams& params,
                                                             const std::filesystem::path& data_dir,
                                                             bool from_assistant) {
  CheckedSlicePaths checked;
  // A missing or unreadable model is the job's failure; only what could hold a reader for ever,
  // or would hand the agent's own files to the slice, is refused here.
  try {
    checked.model = std::make_shared<const base::CallerFile>(base::CallerFile::open(params.input));
  } catch (const base::CallerFileError& e) {
    if (is_refused_open(e)) {
      return std::unexpected(RpcError::invalid_params(e.what()));
    }
    // The model stays null and the reason travels with the job, so a request for a missing /m.stl
    // passes this check.
    checked.model_error = e.what();
  }
  if (checked.model) {
    if (auto refused = refuse_agent_file("input", *checked.model, data_dir)) {
      return std::unexpected(std::move(*refused));
    }
  }
  // With no output named, checked.output stays null and the remaining checks have nothing to
  // judge.
  if (!params.output) return checked;
  const std::filesystem::path output(*params.output);
  // "cube.gcode" fails the first test, as it would depend on the agent's working directory;
  // "/tmp/out/" fails the second, as it names no file.
  if (!output.is_absolute() || !output.has_filename()) {
    return std::unexpected(RpcError::invalid_params("output must be an absolute file path: " +
                                                    base::excerpt(*params.output)));
  }
  base::ResolvedDestination where;
  std::filesystem::path data;
  std::shared_ptr<const base::CallerDestination> destination;
  try {
    where = base::resolve_destination(output);
    // Both sides are resolved before they are compared, otherwise a link in either path could hide
    // that one lies within the other. A missing parent folder throws here and becomes a refusal.
    data = base::canonical_folder(data_dir);
    destination =
        std::make_shared<const base::CallerDestination>(base::CallerDestination::open(output));
  } catch (const std::exception& e) {
    return std::unexpected(RpcError::invalid_params("output: " + std::string(e.what())));
  }
  // The folder judged is the one held open, by what it is: a second mount point of the data
  // folder or a link swapped a moment before leads there under another name.
  if (base::lies_within(where.parent, data) || destination->lies_within(data) ||
      (where.existing && base::lies_within(*where.existing, data)) ||
      destination->names_a_file_within(data)) {
    // One match is enough. With to-data linked to the data folder, to-data/new.gcode is refused
    // although that file does not exist yet, and so is db.gcode when it links to agent.db.
    return std::unexpected(RpcError::invalid_params("output lies in the agent's data folder: " +
                                                    base::excerpt(*params.output)));
  }
  // Writing the G-code over the model would destroy the very file being sliced, however the
  // two names reach it (a link, a hard link, another spelling of the path).
  struct stat in {
  }, out{};
  // Device and inode together identify a file whatever its name, so a hard link hard.gcode matches
  // model.stl. The zero flag makes fstatat follow a symbolic link, and the lookup starts from the
  // folder held open. An output that does not exist yet makes fstatat fail, which means no clash.
  if (checked.model && ::fstat(checked.model->fd(), &in) == 0 &&
      ::fstatat(destination->folder_fd(), output.filename().c_str(), &out, 0) == 0 &&
      in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    return std::unexpected(
        RpcError::invalid_params("output names the input file: " + base::excerpt(*params.output)));
  }
  // Comes after the comparison with the model, so an assistant that names the model as output is
  // told that and not merely that the file exists. start_slice carries the same distinction into
  // the job as replace_output.
  if (from_assistant && where.existing) {
    return std::unexpected(RpcError::invalid_params("output names an existing file: " +
                                                    base::excerpt(*params.output)));
  }
  checked.output = std::move(destination);
  return checked;
}

std::expected<void, RpcError> check_machine_fit(const profile::store::PresetStore& store,
                                                const profile::active_set::ActiveSet& set) {
  if (auto fit = store.check_presets_fit_machine(set); !fit) {
    return std::unexpected(from_profile_error(fit.error()));
  }
  return {};
}

std::expected<void, RpcError> check_nozzle_mismatch(
    const std::vector<profile::resolve::NozzleConflict>& conflicts, bool allow) {
  // Passes when there is no conflict or the caller accepted it. Otherwise, for example with a
  // process for 0.6 mm on a 0.4 mm extruder, the whole list goes into one message.
  if (conflicts.empty() || allow) return {};
  return std::unexpected(
      RpcError::custom(-32032, profile::resolve::nozzle_sync::format_conflicts(conflicts)));
}

std::expected<void, RpcError> check_lone_head(const profile::resolve::ResolvedConfig& config) {
  // Without a print head plan no head prints alone, so there is nothing to check.
  if (!config.print_head_plan || config.print_head_plan->has_filament) return {};
  return std::unexpected(RpcError::custom(
      -32034, "head " + std::to_string(std::uint64_t{config.print_head_plan->print_head} + 1) +
                  " prints alone but has no filament loaded"));
}

std::expected<void, RpcError> check_machine_chosen(const profile::active_set::ActiveSet& set) {
  if (set.machine_preset_id) return {};
  return std::unexpected(RpcError::invalid_params(
      "не выбран профиль принтера: файл резался бы умолчаниями схемы; укажите machine_preset_id "
      "или сделайте профиль принтера активным"));
}

// Refuses only a partly loaded set whose lowest-numbered spool is bare: spool 0 empty with spool 1
// loaded fails, while spool 0 loaded with spool 1 empty passes. A set with no filament at all
// passes too. When one print head is chosen, check_lone_head judges its filament instead.
std::expected<void, RpcError> check_first_spool(const profile::active_set::ActiveSet& set) {
  if (set.spools.empty() || set.print_head) return {};
  bool any = false;
  const profile::active_set::ActiveSpool* lowest = nullptr;
  for (const auto& s : set.spools) {
    any = any || s.filament_preset_id.has_value();
    // The lowest index is searched for, so the check does not depend on the order of the spools.
    if (!lowest || s.spool_idx < lowest->spool_idx) lowest = &s;
  }
  if (!any || lowest->filament_preset_id) return {};
  return std::unexpected(RpcError::invalid_params(
      "на первой катушке нет материала: файл резался бы умолчаниями схемы"));
}

// Lists the machine, then the process, then the filaments in the order of the spools. Two spools
// of one filament give its id twice.
std::vector<std::string> job_preset_ids(const profile::active_set::ActiveSet& set,
                                        const profile::resolve::ResolvedConfig& config) {
  std::vector<std::string> ids;
  if (set.machine_preset_id) ids.push_back(set.machine_preset_id->to_string());
  if (set.process_preset_id) ids.push_back(set.process_preset_id->to_string());
  const auto& plan = config.print_head_plan;
  for (const auto& s : set.spools) {
    if (!s.filament_preset_id) continue;
    // With a plan for head 0, a spool on head 1 is left out, because that head does not print.
    if (plan && s.head_idx != plan->print_head) continue;
    ids.push_back(s.filament_preset_id->to_string());
  }
  return ids;
}

// Names the chosen presets when the full configuration did not resolve. A failure here gives an
// empty list and no error, so it does not stop the job from being submitted.
std::vector<std::string> selection_preset_ids(profile::store::PresetStore& store,
                                              const profile::store::SlicePresetOverride& presets) {
  auto set = profile::active_set::load(*store.connection());
  if (!set) return {};
  auto chosen =
      profile::store::resolve_extruder_slots(std::move(*set), store.presets_snapshot(), presets);
  if (!chosen) return {};
  // The default configuration has no print head plan, so the filaments of all heads are listed.
  return job_preset_ids(*chosen, profile::resolve::ResolvedConfig{});
}

}  // namespace dispatch::slice_params
