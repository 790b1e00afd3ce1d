/*
 * Reads and writes rows of the `jobs` table and enforces which state may follow which. insert_job
 * creates a queued row, and the listings and get_job turn rows into records through job_from_row,
 * all selecting the same column list. State changes go through move(), which reads the stored
 * state, asks a rule function whether the step is allowed and then updates the row; transition and
 * fail_cut_job differ only in the rule they pass. Nothing here locks or opens a transaction.
 */
#include "core/jobs.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/ulid.hpp"
#include "record/json.hpp"

namespace jobs {
namespace {

// job_from_row reads these by position, id at 0 to preset_ids at 9, so a column added or moved
// here must change there too. printer_file and printer_job_id are left out and have their own
// readers.
constexpr std::string_view kColumns =
    "id, printer_id, project_hash, gcode_hash, state, started_at, finished_at, error, "
    "opt_in_uploaded, preset_ids";

constexpr std::string_view kInsert =
    "INSERT INTO jobs (id, printer_id, project_hash, gcode_hash, state, started_at, finished_at, "
    "error, opt_in_uploaded, preset_ids)\n"
    "         VALUES (?1, ?2, ?3, NULL, ?4, ?5, NULL, NULL, 0, ?6)";
constexpr std::string_view kReadState = "SELECT state FROM jobs WHERE id = ?1";
// The error is always overwritten, so passing none clears an old one. finished_at changes only
// when ?3 is 1, the flag move() sets for a final state.
constexpr std::string_view kUpdateState =
    "UPDATE jobs SET state = ?1, error = ?2, finished_at = CASE WHEN ?3 THEN ?4 ELSE finished_at "
    "END\n"
    "         WHERE id = ?5";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// All or nothing: ["a","b"] gives both ids, while ["a",null] gives an empty list and not just "a",
// so a caller never sees part of a damaged list.
std::vector<std::string> parse_preset_ids(const std::string& text) {
  auto parsed = record::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  const auto& value = *parsed;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string_view to_string(JobState state) { return record::enum_text(state); }

std::optional<JobState> parse_state(std::string_view text) {
  auto state = record::parse_enum<JobState>(text);
  if (!state) return std::nullopt;
  return *state;
}

const record::Shape& PrintJobRecord::record_shape() {
  using R = PrintJobRecord;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto shape = record::Shape::record<R>(
      "PrintJobRecord", {
                            record::field("id", &R::id),
                            record::field("printer_id", &R::printer_id),
                            record::field("project_hash", &R::project_hash),
                            record::field("gcode_hash", &R::gcode_hash),
                            record::field("state", &R::state),
                            record::field("started_at", &R::started_at),
                            record::field("finished_at", &R::finished_at),
                            record::field("error", &R::error),
                            record::field("opt_in_uploaded", &R::opt_in_uploaded),
                            record::field("preset_ids", &R::preset_ids),
                        });
  return shape;
}

bool is_final(JobState state) {
  return state == JobState::Completed || state == JobState::Failed || state == JobState::Canceled;
}

// A state never moves to itself, and the three final states lead nowhere. Uploading may go
// straight to Printing, skipping Uploaded. Queued cannot become Failed here; only fail_cut_job
// makes that step.
bool transition_allowed(JobState from, JobState to) {
  using S = JobState;
  switch (from) {
    case S::Queued: return to == S::Uploading || to == S::Canceled;
    case S::Uploading:
      return to == S::Uploaded || to == S::Printing || to == S::Failed || to == S::Canceled;
    case S::Uploaded: return to == S::Printing || to == S::Failed || to == S::Canceled;
    case S::Printing:
      return to == S::Paused || to == S::Completed || to == S::Failed || to == S::Canceled;
    case S::Paused: return to == S::Printing || to == S::Failed || to == S::Canceled;
    case S::Completed:
    case S::Failed:
    case S::Canceled: return false;
  }
  return false;
}

nlohmann::json to_json(const PrintJobRecord& job) { return record::to_value(job); }

PrintJobRecord job_from_row(const db::Row& r) {
  PrintJobRecord job;
  job.id = r.text(0);
  job.printer_id = r.text(1);
  job.project_hash = r.opt_text(2);
  job.gcode_hash = r.opt_text(3);
  // One row with an unknown state must not break a whole listing, so it reads as Failed. move()
  // reads the raw text instead and throws on it.
  job.state = parse_state(r.text(4)).value_or(JobState::Failed);
  job.started_at = r.opt_i64(5);
  job.finished_at = r.opt_i64(6);
  job.error = r.opt_text(7);
  job.opt_in_uploaded = r.i64(8) != 0;
  job.preset_ids = parse_preset_ids(r.text(9));
  return job;
}

PrintJobRecord insert_job(db::Connection& conn, std::string_view printer_id,
                          const std::optional<std::string>& project_hash,
                          const std::vector<std::string>& preset_ids) {
  // The record is returned without reading the row back, so the fields left unset here must match
  // the NULL and 0 literals in kInsert.
  PrintJobRecord job;
  job.id = base::new_ulid();
  job.printer_id = std::string(printer_id);
  job.project_hash = project_hash;
  job.state = JobState::Queued;
  job.started_at = now_seconds();
  job.preset_ids = preset_ids;
  const std::string ids_json = record::to_compact(nlohmann::json(preset_ids));
  conn.execute(kInsert, job.id, job.printer_id, job.project_hash, to_string(JobState::Queued),
               *job.started_at, ids_json);
  return job;
}

std::vector<PrintJobRecord> list_jobs(db::Connection& conn, const JobFilter& filter,
                                      std::uint32_t limit) {
  // These views point into the strings of `filter`, which the caller keeps alive until the
  // statement has run.
  std::vector<std::string_view> values;
  std::string where;
  // The placeholder number is the count of values after the push, so it always matches the bind
  // order. With both filters set the text is " WHERE printer_id = ?1 AND project_hash = ?2" and
  // the limit becomes ?3; with only the project hash, that is ?1 and the limit ?2.
  auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    values.push_back(*value);
    where += where.empty() ? " WHERE " : " AND ";
    where += fmt::format("{} = ?{}", column, values.size());
  };
  add("printer_id", filter.printer_id);
  add("project_hash", filter.project_hash);
  const auto sql = fmt::format("SELECT {} FROM jobs{} ORDER BY started_at DESC LIMIT ?{}", kColumns,
                               where, values.size() + 1);

  auto stmt = conn.prepare_cached(sql);
  if (stmt.parameter_count() != static_cast<int>(values.size() + 1)) {
    throw base::Error(fmt::format("jobs listing expects {} parameters, the statement has {}",
                                  values.size() + 1, stmt.parameter_count()));
  }
  // SQLite refuses to bind on a statement that is still part way through its rows, so a cached one
  // is reset before its binds.
  stmt.reset();
  int idx = 0;
  for (auto v : values) stmt.bind(++idx, v);
  // Widened to 64 bits so that even the largest limit stays positive; SQLite takes a negative
  // LIMIT as no limit at all.
  stmt.bind(++idx, static_cast<std::int64_t>(limit));
  std::vector<PrintJobRecord> out;
  while (stmt.step()) out.push_back(job_from_row(stmt.row()));
  return out;
}

std::vector<PrintJobRecord> list_untransferred(db::Connection& conn) {
  const auto sql =
      fmt::format("SELECT {} FROM jobs WHERE state IN (?1, ?2) ORDER BY started_at", kColumns);
  auto stmt = conn.prepare_cached(sql);
  stmt.reset();
  stmt.bind(1, to_string(JobState::Queued));
  stmt.bind(2, to_string(JobState::Uploading));
  std::vector<PrintJobRecord> out;
  while (stmt.step()) out.push_back(job_from_row(stmt.row()));
  return out;
}

std::optional<PrintJobRecord> get_job(db::Connection& conn, std::string_view id) {
  const auto sql = fmt::format("SELECT {} FROM jobs WHERE id = ?1", kColumns);
  return conn.prepare_cached(sql).query_optional(job_from_row, id);
}

// The id is matched exactly, so one changed row means the job exists and zero that it does not.
bool set_gcode_hash(db::Connection& conn, std::string_view id, std::string_view digest) {
  return conn.execute("UPDATE jobs SET gcode_hash = ?1 WHERE id = ?2", digest, id) == 1;
}

void set_printer_file(db::Connection& conn, std::string_view id, std::string_view name) {
  conn.execute("UPDATE jobs SET printer_file = ?1 WHERE id = ?2", name, id);
}

std::optional<std::string> printer_file(db::Connection& conn, std::string_view id) {
  auto found = conn.prepare_cached("SELECT printer_file FROM jobs WHERE id = ?1")
                   .query_optional([](const db::Row& r) { return r.opt_text(0); }, id);
  // The outer optional is empty when there is no such job, the inner one when the column is NULL.
  // Both come out as none.
  return found ? *found : std::nullopt;
}

void set_printer_job_id(db::Connection& conn, std::string_view id, std::string_view printer_job) {
  conn.execute("UPDATE jobs SET printer_job_id = ?1 WHERE id = ?2", printer_job, id);
}

std::optional<std::string> printer_job_id(db::Connection& conn, std::string_view id) {
  auto found = conn.prepare_cached("SELECT printer_job_id FROM jobs WHERE id = ?1")
                   .query_optional([](const db::Row& r) { return r.opt_text(0); }, id);
  return found ? *found : std::nullopt;
}

std::vector<PrintJobRecord> open_jobs(db::Connection& conn, std::string_view printer_id) {
  // The state index keeps this to the few open jobs, whatever the printer's history.
  const auto sql = fmt::format(
      "SELECT {} FROM jobs WHERE state IN (?1, ?2) AND printer_id = ?3 ORDER BY id DESC", kColumns);
  auto stmt = conn.prepare_cached(sql);
  stmt.reset();
  stmt.bind(1, to_string(JobState::Printing));
  stmt.bind(2, to_string(JobState::Paused));
  stmt.bind(3, printer_id);
  std::vector<PrintJobRecord> out;
  while (stmt.step()) out.push_back(job_from_row(stmt.row()));
  return out;
}

namespace {

// The read and the update are two statements, so the caller's database lock must cover both;
// otherwise the state could change after it was checked. A refused move throws before anything is
// written.
void move(db::Connection& conn, std::string_view id, JobState to,
          const std::optional<std::string>& error, bool (*allowed)(JobState, JobState)) {
  const auto current_text =
      conn.prepare_cached(kReadState).query_row([](const db::Row& r) { return r.text(0); }, id);
  const auto current = parse_state(current_text);
  if (!current) throw base::Error("unknown state: " + current_text);
  if (!allowed(*current, to)) {
    throw base::Error(
        fmt::format("invalid transition: {} -> {}", to_string(*current), to_string(to)));
  }
  // The time is passed for every move, but kUpdateState uses it only when the flag before it is 1.
  conn.execute(kUpdateState, to_string(to), error, is_final(to) ? 1 : 0, now_seconds(), id);
}

// Looks only at the state the job leaves, as fail_cut_job always asks for Failed. It accepts
// Queued to Failed, which transition_allowed refuses, and turns down Uploaded, since that file had
// reached the printer.
bool cut(JobState from, JobState) {
  return from == JobState::Queued || from == JobState::Uploading;
}

}  // namespace

void transition(db::Connection& conn, std::string_view id, JobState to,
                const std::optional<std::string>& error) {
  move(conn, id, to, error, transition_allowed);
}

void fail_cut_job(db::Connection& conn, std::string_view id, const std::string& error) {
  move(conn, id, JobState::Failed, error, cut);
}

}  // namespace jobs
