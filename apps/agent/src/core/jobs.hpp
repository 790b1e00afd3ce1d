#pragma once
// The jobs store: every print job the agent has started (table `jobs`), born `queued`, moved only
// along the transition table, kept afterwards as the print history. Synchronous functions over
// the shared connection; the caller holds the database lock and, where it needs one, the
// transaction. Failures are thrown (db::SqliteError for SQLite's own, base::Error otherwise).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.hpp"
#include "record/enums.hpp"
#include "record/record.hpp"

namespace jobs {

using JobState = record::JobState;

std::string_view to_string(JobState state);
// The exact state texts; anything else is none.
std::optional<JobState> parse_state(std::string_view text);
bool is_final(JobState state);
bool transition_allowed(JobState from, JobState to);

struct PrintJobRecord {
  std::string id;  // ULID
  std::string printer_id;
  std::optional<std::string> project_hash;
  std::optional<std::string> gcode_hash;
  JobState state = JobState::Queued;
  std::optional<std::int64_t> started_at;   // Unix seconds
  std::optional<std::int64_t> finished_at;  // Unix seconds, set by a move into a final state
  std::optional<std::string> error;
  bool opt_in_uploaded = false;
  std::vector<std::string> preset_ids;

  bool operator==(const PrintJobRecord&) const = default;
  static const record::Shape& record_shape();
};

nlohmann::json to_json(const PrintJobRecord& job);

struct JobFilter {
  std::optional<std::string> printer_id;  // applied even when empty
  std::optional<std::string> project_hash;
};

PrintJobRecord insert_job(db::Connection& conn, std::string_view printer_id,
                          const std::optional<std::string>& project_hash,
                          const std::vector<std::string>& preset_ids);

// At most `limit` jobs, newest started_at first.
std::vector<PrintJobRecord> list_jobs(db::Connection& conn, const JobFilter& filter,
                                      std::uint32_t limit);

// The jobs whose file had not reached the printer, queued or uploading, oldest first. Only a
// running submit task moves a job on from these.
std::vector<PrintJobRecord> list_untransferred(db::Connection& conn);

// One job by its id (the same record a listing would give), none when there is none.
std::optional<PrintJobRecord> get_job(db::Connection& conn, std::string_view id);

// Moves the job to `to`, replacing its error; a move into a final state sets finished_at.
// Fails with "Query returned no rows" for a missing job, "unknown state: <text>" for a stored
// state that is no state, and "invalid transition: <from> -> <to>" for a move the table refuses.
void transition(db::Connection& conn, std::string_view id, JobState to,
                const std::optional<std::string>& error);

// The one move outside the table, for the start-up: a job an earlier run left queued or
// uploading ends failed with `error` (no run is left to move it on). The same failures as
// `transition` for a missing job, an unknown state or a job in any other state.
void fail_cut_job(db::Connection& conn, std::string_view id, const std::string& error);

// Keeps the digest of the G-code uploaded for the job; false when there is no such job.
bool set_gcode_hash(db::Connection& conn, std::string_view id, std::string_view digest);

// The name the job's file was started under on its printer (kept when the start is sent), and
// reading it back: none when no start was sent or the job is not there.
void set_printer_file(db::Connection& conn, std::string_view id, std::string_view name);
std::optional<std::string> printer_file(db::Connection& conn, std::string_view id);
// The id the printer's own history gave the job's print, once heard, and reading it back.
void set_printer_job_id(db::Connection& conn, std::string_view id, std::string_view printer_job);
std::optional<std::string> printer_job_id(db::Connection& conn, std::string_view id);

// The printer's printing and paused jobs, newest first (by id, which orders jobs made within
// one second too), however many jobs the printer has had.
std::vector<PrintJobRecord> open_jobs(db::Connection& conn, std::string_view printer_id);

// A row of the job column list: an unknown state reads as failed, unreadable preset_ids as [].
PrintJobRecord job_from_row(const db::Row& row);

}  // namespace jobs
