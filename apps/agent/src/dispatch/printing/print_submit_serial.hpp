#pragma once
// The serial-print side of agent.print.submit: the G-code's print passport checked and the file
// copied to a private snapshot whose digest the production journal is told, and the job's
// registration with its run (the journal's acceptance, then the binding that makes every later
// job state a report).
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/caller_files.hpp"
#include "record/uuid.hpp"
#include "server/rpc_error.hpp"
#include "traceability/passport.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printing::print_submit {

// On the blocking pool, from the open G-code: nothing for an ordinary print, the snapshot for a
// serial one.
boost::asio::awaitable<
    std::expected<std::optional<::traceability::PassportSnapshot>, server::RpcError>>
prepare_serial_print(core::AgentState& state, std::shared_ptr<const base::CallerFile> file,
                     std::optional<record::Uuid> run_id);

// A run that a job of this agent printed already takes no second job (a new print takes new
// numbers): that refusal, before any job is recorded or the journal asked.
std::optional<server::RpcError> refuse_printed_run(
    core::AgentState& state, const ::traceability::PassportSnapshot& snapshot);

// The journal accepts the job for the run, then the binding is stored (unless a job of the same
// run was bound meanwhile: the refusal above). On any failure the job
// is moved to `canceled` first and the error is answered.
boost::asio::awaitable<std::optional<server::RpcError>> register_serial_print(
    std::shared_ptr<core::AgentState> state, std::string job_id, std::string printer_id,
    const ::traceability::PassportSnapshot& snapshot);

}  // namespace dispatch::printing::print_submit
