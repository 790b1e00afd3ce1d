#pragma once
// Serial prints: the binding of a print job to its production run, and the outbox of job-state
// reports waiting for the production journal. A report is queued inside the transaction that
// records the job's new state, so both are committed together or not at all; one task sends the
// reports in order (per job, by sequence) and deletes each one the journal acknowledged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "core/sqlite.hpp"
#include "record/value.hpp"

namespace base {
class Runtime;
}
namespace db {
class SharedDb;
}
namespace nimbusway {
class NimbusWayClient;
}

namespace traceability {

// Both tables, created when missing; run before every use of them.
void create_serial_print_tables(db::Connection& conn);

// The binding of a serial print; run_id in lower-case hyphenated form. Throws db::SqliteError
// (a second job for one run breaks the unique run id).
void insert_serial_binding(db::Connection& conn, std::string_view job_id, std::string_view run_id);

// Whether a job of this agent is bound to the run already (run_id as above).
bool run_is_bound(db::Connection& conn, std::string_view run_id);

// Queues the report of one transition of a bound job (nothing for other jobs). Called with the
// connection of the caller's open transaction; a failure must roll the transition back.
void queue_passport_report(db::Connection& conn, std::string_view job_id, std::string_view state);

// Sends one report; true when the journal accepted it.
using ReportSender =
    std::function<boost::asio::awaitable<bool>(std::string run_id, record::Value body)>;

// One pass over the outbox: a job whose report was refused (or does not parse) sends nothing
// more in this pass. Database failures are logged and end or skip, never throw.
boost::asio::awaitable<void> run_outbox_pass(db::SharedDb& db, const ReportSender& send);

inline constexpr std::chrono::seconds kOutboxPeriod{30};

// Ticks every 30 s, the first at once; missed ticks come at once until the schedule is caught up.
// Each pass reads the outbox in `db` and sends through `client`. Runs for the life of the runtime;
// `clock` gives the ticks (its monotonic now and its wait until a point of it).
boost::asio::awaitable<void> run_outbox_task(std::shared_ptr<db::SharedDb> db,
                                             std::shared_ptr<nimbusway::NimbusWayClient> client,
                                             std::shared_ptr<const base::Clock> clock);

// Start-up: spawns run_outbox_task on `runtime`, detached.
void spawn_outbox_task(base::Runtime& runtime, std::shared_ptr<db::SharedDb> db,
                       std::shared_ptr<nimbusway::NimbusWayClient> client);

}  // namespace traceability
