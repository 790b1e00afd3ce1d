/*
 * Ties a serial print to its production run in steps that build on each other:
 * prepare_serial_print takes the passport snapshot, refuse_printed_run turns away a run that
 * already has a binding, and register_serial_print asks the journal and stores the binding. The
 * bindings in the agent's database are the state that the last two share. Failures, database
 * exceptions among them, come back as RpcError values.
 */
#include "dispatch/printing/print_submit_serial.hpp"

#include "base/blocking.hpp"
#include "core/db.hpp"
#include "dispatch/traceability_rpc.hpp"
#include "nimbusway/client.hpp"
#include "print_jobs/transitions.hpp"
#include "state/agent_state.hpp"
#include "traceability/journal.hpp"
#include "traceability/serial_prints.hpp"

namespace dispatch::printing::print_submit {

using ::print_jobs::record_job_transition;

namespace tr = ::traceability;
using server::RpcError;

boost::asio::awaitable<std::expected<std::optional<tr::PassportSnapshot>, RpcError>>
prepare_serial_print(core::AgentState& state, std::shared_ptr<const base::CallerFile> file,
                     std::optional<record::Uuid> run_id) {
  using Outcome = std::expected<std::optional<tr::PassportSnapshot>, RpcError>;
  // The closure holds the shared file, which keeps the object alive while the pool thread works on
  // it.
  auto work = [file = std::move(file), run_id]() -> Outcome {
    auto snapshot = tr::snapshot_passport_gcode(*file, run_id);
    if (!snapshot) return std::unexpected(from_traceability_error(snapshot.error()));
    return std::move(*snapshot);
  };
  Outcome outcome;
  try {
    outcome = co_await base::run_blocking(*state.runtime, work);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError::internal(e.what()));
  }
  co_return outcome;
}

std::optional<RpcError> refuse_printed_run(core::AgentState& state,
                                           const tr::PassportSnapshot& snapshot) {
  try {
    auto conn = state.db->lock();
    // This check reserves nothing: another submission may still bind the run before registration,
    // which is why registration checks again.
    if (tr::run_is_bound(*conn, snapshot.run_id.to_string())) {
      return from_traceability_error(tr::TraceabilityError::journal_conflict());
    }
  } catch (const std::exception& e) {
    return RpcError::internal(e.what());
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<RpcError>> register_serial_print(
    std::shared_ptr<core::AgentState> state, std::string job_id, std::string printer_id,
    const tr::PassportSnapshot& snapshot) {
  std::optional<RpcError> failure;
  // The snapshot is held by reference; its run id and digest are copied out before the first
  // suspension.
  const std::string run_id = snapshot.run_id.to_string();
  nlohmann::json body = nlohmann::json::object();
  body["submission_id"] = job_id;
  body["local_printer_id"] = printer_id;
  body["gcode_sha256"] = snapshot.sha256;
  auto accepted = co_await tr::journal_request(state->nimbusway.get(), "POST",
                                               "/api/v1/production/runs/" + run_id + "/submit",
                                               std::move(body));
  if (!accepted) {
    failure = from_traceability_error(accepted.error());
  } else {
    try {
      // The lock is taken only after the journal has answered, and it covers both the check and
      // the insert, so of two submissions racing in this agent only the first can bind.
      auto conn = state->db->lock();
      // Two submissions of one run in flight together meet here.
      if (tr::run_is_bound(*conn, run_id)) {
        failure = from_traceability_error(tr::TraceabilityError::journal_conflict());
      } else {
        tr::insert_serial_binding(*conn, job_id, run_id);
      }
    } catch (const std::exception& e) {
      failure = RpcError::internal(e.what());
    }
  }
  if (failure) record_job_transition(*state, job_id, printer_id, jobs::JobState::Canceled);
  co_return failure;
}

}  // namespace dispatch::printing::print_submit
