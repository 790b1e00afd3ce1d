/*
 * Keeps an outbox of job-state reports in SQLite and delivers it to the production journal.
 * Binding a job to a run sets its report counter to zero; each later transition of that job raises
 * the counter and stores a numbered JSON body next to it. A coroutine on a timer reads the stored
 * rows, posts them one after another and deletes a row after its post got a reply. The tables and
 * the database lock are what the queuing side and the sending side share, so a report that could
 * not be delivered waits in the database for a later pass.
 */
#include "traceability/serial_prints.hpp"

#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "core/db.hpp"
#include "core/row_readers.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/error.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"
#include "traceability/journal.hpp"

namespace traceability {
namespace {

// The unique run_id allows one job per run, and the outbox key (job_id, sequence) rejects a number
// used twice for a job. An outbox row carries its own run_id, so sending needs no look at the
// bindings.
constexpr std::string_view kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS serial_print_bindings (\n        "
    "job_id TEXT PRIMARY KEY, run_id TEXT NOT NULL UNIQUE, sequence INTEGER NOT NULL DEFAULT 0);"
    "\n        CREATE TABLE IF NOT EXISTS serial_print_outbox (\n        "
    "job_id TEXT NOT NULL, sequence INTEGER NOT NULL, run_id TEXT NOT NULL,\n        "
    "body TEXT NOT NULL, PRIMARY KEY(job_id, sequence));";

}  // namespace

void create_serial_print_tables(db::Connection& conn) { conn.execute_batch(kSchemaBatch); }

void insert_serial_binding(db::Connection& conn, std::string_view job_id, std::string_view run_id) {
  create_serial_print_tables(conn);
  // The sequence is left to its default of 0, so the first report of the job gets number 1.
  // Binding the same job twice breaks the primary key and throws.
  conn.execute("INSERT INTO serial_print_bindings(job_id,run_id) VALUES (?1,?2)", job_id, run_id);
}

bool run_is_bound(db::Connection& conn, std::string_view run_id) {
  create_serial_print_tables(conn);
  return conn.prepare_cached("SELECT 1 FROM serial_print_bindings WHERE run_id=?1")
      .query_optional([](const db::Row&) { return true; }, run_id)
      .has_value();
}

void queue_passport_report(db::Connection& conn, std::string_view job_id, std::string_view state) {
  create_serial_print_tables(conn);
  auto binding =
      conn.prepare_cached("SELECT run_id,sequence FROM serial_print_bindings WHERE job_id=?1")
          .query_optional([](const db::Row& row) { return std::pair(row.text(0), row.i64(1)); },
                          job_id);
  if (!binding) return;
  // The stored number is the last one used: after two reports it is 2, and this one becomes 3.
  const std::int64_t sequence = binding->second + 1;
  record::Value body = record::Value::object();
  body["observed_at"] = record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
  body["sequence"] = sequence;
  body["state"] = std::string(state);
  body["submission_id"] = std::string(job_id);
  conn.execute("INSERT INTO serial_print_outbox(job_id,sequence,run_id,body) VALUES (?1,?2,?3,?4)",
               job_id, sequence, binding->first, record::to_compact(body));
  // Must be committed together with the insert above: if the counter stayed behind, the next
  // report would take the same number and fail on the outbox key.
  conn.execute("UPDATE serial_print_bindings SET sequence=?2 WHERE job_id=?1", job_id, sequence);
}

boost::asio::awaitable<void> run_outbox_pass(db::SharedDb& db, const ReportSender& send) {
  std::vector<db::rows::PassportOutboxRow> rows;
  try {
    // The connection is held just for this block. The rows are kept in a local vector, so no
    // database lock is held while the reports are sent.
    auto conn = db.lock();
    create_serial_print_tables(*conn);
    rows = db::rows::passport_outbox(*conn);
  } catch (const std::exception& e) {
    base::log::warn("Could not read print passport outbox", {{"e", base::chain_text(e)}});
    co_return;
  }
  // Jobs that send nothing more in this pass. If a/1 is refused, a/2 and a/3 are passed over while
  // b/1 still goes out, which keeps the order within each job. The set starts empty in each pass,
  // so a/1 is tried again next time.
  std::set<std::string> failed;
  for (auto& row : rows) {
    if (failed.contains(row.job_id)) continue;
    auto body = record::parse(row.body);
    if (!body) {
      failed.insert(row.job_id);
      continue;
    }
    const bool accepted = co_await send(row.run_id, std::move(*body));
    if (!accepted) {
      failed.insert(row.job_id);
      continue;
    }
    try {
      auto conn = db.lock();
      // Runs after the journal has accepted the report. If the delete fails, the row stays and the
      // same report is sent again in a later pass, so the journal can receive one more than once.
      conn->execute("DELETE FROM serial_print_outbox WHERE job_id=?1 AND sequence=?2", row.job_id,
                    row.sequence);
    } catch (const std::exception& e) {
      base::log::warn("Could not acknowledge print passport report", {{"e", base::chain_text(e)}});
    }
  }
}

boost::asio::awaitable<void> run_outbox_task(std::shared_ptr<db::SharedDb> db,
                                             std::shared_ptr<nimbusway::NimbusWayClient> client,
                                             std::shared_ptr<const base::Clock> clock) {
  // The coroutine reads `client` from the closure, which therefore has to outlive each send; it
  // does, as `send` lives in the frame of this endless task. The run id and body come by value and
  // belong to the call itself.
  ReportSender send = [client](std::string run_id,
                               record::Value body) -> boost::asio::awaitable<bool> {
    auto reply = co_await journal_call(
        *client, "POST", "/api/v1/production/runs/" + run_id + "/report", std::move(body));
    co_return reply.has_value();
  };
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    // Counts from the planned time, not from the end of the pass. If the pass of second 0 takes 70
    // s, those of 30 and 60 follow at once and the next wait is until 90. Passes do not overlap,
    // since each is awaited here.
    next += kOutboxPeriod;
    co_await run_outbox_pass(*db, send);
  }
}

void spawn_outbox_task(base::Runtime& runtime, std::shared_ptr<db::SharedDb> db,
                       std::shared_ptr<nimbusway::NimbusWayClient> client) {
  auto& io = runtime.io();
  base::spawn(
      boost::asio::make_strand(io),
      run_outbox_task(std::move(db), std::move(client), base::system_clock()),
      [](std::exception_ptr failure) {
        // A null pointer means the task ended without an exception. Otherwise this handler is
        // where the failure gets logged, as nobody awaits the task.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          base::log::error("print passport outbox task ended", {{"e", base::chain_text(e)}});
        } catch (...) {
        }
      });
}

}  // namespace traceability
