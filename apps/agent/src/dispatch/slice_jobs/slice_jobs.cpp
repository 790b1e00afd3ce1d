#include "dispatch/slice_jobs/slice_jobs.hpp"

#include "base/blocking.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printing/print_after_slice.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/slice_jobs/slice_folder_sweep.hpp"
#include "dispatch/slice_params.hpp"
#include "profile/resolve/support_reroute.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"
#include "slicing/service.hpp"

namespace dispatch::slice_jobs {
namespace {

using nlohmann::json;
using server::RpcError;

constexpr const char* kAiMayNotPrint =
    "ИИ отправляет файл только через agent.print.request_confirm: подтверждает человек";

RpcError from_service(const slicing::SliceServiceError& e) {
  return e.kind == slicing::SliceServiceError::Kind::AlreadySlicing ? RpcError::internal(e.text())
                                                                    : RpcError::not_found(e.text());
}

// The preset checks and the job, once the request's paths passed.
server::DispatchResult start_slice(const std::shared_ptr<core::AgentState>& shared,
                                   const slice_params::SliceFileParams& file,
                                   slice_params::CheckedSlicePaths paths, bool from_assistant) {
  auto& state = *shared;
  // Refuse at once what could only give a wrong print; a selection that does not resolve is
  // left to the job, which reports it, and a print after it still names the chosen presets.
  std::vector<std::string> preset_ids;
  std::vector<profile::resolve::PrintHeadReroute> reroutes;
  auto resolved = state.presets->resolve_slice_config_for_print(file.printer_id, file.presets);
  if (resolved) {
    const auto& set = resolved->set;
    const auto& config = resolved->config;
    if (auto ok = slice_params::check_machine_chosen(set); !ok) return std::unexpected(ok.error());
    if (auto ok = slice_params::check_lone_head(config); !ok) return std::unexpected(ok.error());
    if (auto ok = slice_params::check_first_spool(set); !ok) return std::unexpected(ok.error());
    if (auto ok = slice_params::check_nozzle_mismatch(resolved->nozzles.conflicts,
                                                      file.allow_nozzle_mismatch);
        !ok) {
      return std::unexpected(ok.error());
    }
    // Support printed from another head's filament: the job slices anyway, the window is told.
    if (config.print_head_plan) reroutes = profile::resolve::check_support_filament_slots(config);
    preset_ids = slice_params::job_preset_ids(set, config);
  } else {
    preset_ids = slice_params::selection_preset_ids(*state.presets, file.presets);
  }
  slicing::SliceFileParams job;
  job.input = file.input;
  job.printer_id = file.printer_id;
  job.output = file.output;
  job.print_to = file.print_to;
  job.presets = file.presets;
  job.model = std::move(paths.model);
  job.model_error = std::move(paths.model_error);
  job.destination = std::move(paths.output);
  job.replace_output = !from_assistant;
  // Subscribed before the job starts, so that its end cannot pass unseen.
  std::optional<base::Receiver<core::SliceEvent>> events;
  if (file.print_to) events = state.slicing->subscribe();
  auto id = state.slicing->submit(std::move(job));
  if (!id) return std::unexpected(from_service(id.error()));
  if (file.print_to) {
    printing::spawn_print_after_slice(shared, *id, *file.print_to, std::move(preset_ids),
                                      std::move(*events));
  }
  json result{{"job_id", *id}};
  if (!reroutes.empty()) result["print_head_reroutes"] = record::to_value(reroutes);
  return result;
}

boost::asio::awaitable<server::DispatchResult> slice_file(const Call& call) {
  const std::shared_ptr<core::AgentState>& shared = call.state;
  const server::CallContext& context = call.context;
  const json& params = call.params;
  auto& state = *shared;
  auto read = slice_params::read_slice_file(slice_params::decode_members(params));
  if (!read) co_return std::unexpected(read.error());
  const bool from_assistant = context.client_kind == server::ClientKind::Mcp;
  if (read->print_to && from_assistant) {
    co_return std::unexpected(RpcError::invalid_params(kAiMayNotPrint));
  }
  // The caller's paths are checked on the blocking pool, before the job exists.
  // The folder's size bound is kept before each slice adds to it.
  auto check = [paths = *read, data = state.paths.data_dir, from_assistant, shared] {
    (void)sweep_slice_folder(*shared, std::chrono::system_clock::now());
    return slice_params::check_slice_paths(paths, data, from_assistant);
  };
  auto checked = co_await base::run_blocking(*state.runtime, check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return start_slice(shared, *read, std::move(*checked), from_assistant);
}

// agent.slice.status and agent.slice.cancel: a job of the slicing service, by its id.
template <bool cancel>
boost::asio::awaitable<server::DispatchResult> job_call(const Call& call) {
  const std::shared_ptr<core::AgentState>& shared = call.state;
  const json& params = call.params;
  auto& state = *shared;
  auto id = slice_params::read_job_id(slice_params::decode_members(params));
  if (!id) co_return std::unexpected(id.error());
  if (!cancel) {
    auto job = state.slicing->status(*id);
    if (!job) co_return std::unexpected(from_service(job.error()));
    co_return job->to_json();
  }
  auto done = state.slicing->cancel(*id);
  if (!done) co_return std::unexpected(from_service(done.error()));
  co_return json::object();
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.slice.file"}, slice_file},
    {{"agent.slice.status"}, job_call<false>},
    {{"agent.slice.cancel"}, job_call<true>},
});

}  // namespace

// A `print_to` printer gets the completed job's G-code (see print_after_slice.hpp). The caller's
// paths are checked on the blocking pool first (slice_params::check_slice_paths).
const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::slice_jobs
