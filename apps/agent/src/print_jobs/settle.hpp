#pragma once
// Settling a job whose print the agent did not hear end: at a connect, the printer's first report
// and its own history of prints tell how it ended. The history is read page by page, newest
// first, until every job asked about is found in it (by the id the history gave its print, or,
// with none heard, by its file): neither a fixed number of entries nor a window of the agent's
// clock, which need not agree with the printer's.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/job_tracker.hpp"
#include "printer/moonraker.hpp"

namespace print_jobs {

// A job to settle.
struct Unsettled {
  std::string job_id;
  std::optional<std::string> file;         // the name it was started under on the printer
  std::optional<std::string> printer_job;  // the id the history gave its print, once heard
  // The printer's first report names the job's file running or ended and nothing in this run
  // of the agent told whether that print is the job's: the history decides.
  bool maybe_current = false;
};

// What the printer's first report said of its print.
struct FirstReport {
  std::string print_state;
  std::string file;
  std::optional<std::string> message;
  // The print it shows running is not the job's (another file, or the job's file begun anew).
  bool other_running = false;
};

// What reading the history gave: its entries (newest first), or that the printer answered
// without them (an error reply, no history component), or that the reading was cut short (the
// connection ended, the agent stopped): then the jobs stay as they are for the next connect.
struct HistoryRead {
  nlohmann::json entries = nlohmann::json::array();
  bool answered = true;
  bool cut = false;
};

// The entries of a history page the printer sends; at most this many at a time.
inline constexpr int kHistoryPage = 100;

// Reads the history until every job of `open` is found or the history ends.
boost::asio::awaitable<HistoryRead> read_history(printer::moonraker::MoonrakerAdapter adapter,
                                                 std::vector<Unsettled> open);

// The job's history entry: the one with its print's id; with none heard, the newest of its file.
const nlohmann::json* history_entry(const Unsettled& job, const nlohmann::json& entries);

// Whether the entry's status is a gap in the history's view rather than the print's end: the
// print may have gone on (a restart of the history's own server) or ended otherwise.
bool history_gap(const std::string& status);

// How the job's print ended: its history entry, where that entry is its last word; else what
// the first report says of the same file; else, with another print running, canceled (another
// print began, and nothing tells the job's ended otherwise); else the unheard end.
core::PrintEnd settled_end(const Unsettled& job, const nlohmann::json& entries,
                           const FirstReport& report);

// Whether the report, naming the job's file, still shows the job's own print: its history entry
// is open or only a gap (or the history has none), not an end of an earlier run.
bool report_is_the_jobs(const Unsettled& job, const nlohmann::json& entries);

// The error of a job whose print ended while the agent could not hear its printer, when nothing
// the printer says tells how.
inline constexpr std::string_view kUnheardEnd =
    "the print ended while the agent could not hear the printer";

}  // namespace print_jobs
