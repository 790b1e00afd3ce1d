#pragma once
// What a printer's status says of its print, as a typed record beside the status's JSON form:
// the state of the print, its file and run, the host's own state, and what this one status
// brought (a report, a line of the printer's console, a history entry, a host notice). The
// session of a printer makes it; the job watcher reads it.
#include <cstdint>
#include <optional>
#include <string>

namespace core {

// A notice the printer's host sent about itself.
enum class HostNotice {
  None,
  Shutdown,      // the firmware shut down (an emergency stop, a fault)
  Disconnected,  // the firmware went away (a firmware restart)
  Ready,         // the firmware is ready again: the subscription is gone with the old one
};

// A change of the printer's own history of prints.
struct HistoryNote {
  std::string action;  // "added" or "finished"
  std::string job_id;  // the history's id of the print
  std::string file;
  std::string status;  // "in_progress", "completed", "cancelled", "error", "klippy_shutdown", ...
};

struct PrintReport {
  // The printer's state text as the agent shows it (idle, printing, paused, error,
  // disconnected).
  std::string state;
  // As last named by the printer: print_stats' state, file and message (none when empty),
  // its total time, virtual_sdcard's read position, webhooks' state and message.
  std::string print_state;
  std::string file;
  std::optional<std::string> message;
  std::optional<double> total_duration;
  std::optional<std::int64_t> file_position;
  std::string host_state;
  std::string host_message;

  // What this status itself brought. The connection made it (opened, lost, stopped) rather
  // than the printer.
  bool from_connection = false;
  // The fields of print_stats this report named.
  std::optional<std::string> named_print_state;
  std::optional<double> named_total_duration;
  bool named_file = false;
  // A subscribe's reply: the whole status, after which the stream goes on.
  bool whole = false;
  // The first report naming print_stats after the printer accepted a print start of this agent.
  bool after_start = false;
  // An error line ("!! ...", the prefix dropped) between the printer's accepting a start of this
  // agent and its next report on the print.
  std::optional<std::string> print_error_line;
  // "Done printing file": the file's last line ran.
  bool print_done_line = false;
  // The status of the history entry that finished while a start of this agent was fresh (the
  // same sign of an end as the done line).
  std::optional<std::string> history_finished;
  // "File opened:<file> Size:<n>": a print of that file begins; `opened_by_start` when a start
  // of this agent was on its way then, so that the print is that start's.
  std::optional<std::string> opened_file;
  bool opened_by_start = false;
  std::optional<HistoryNote> history;
  HostNotice host = HostNotice::None;
};

// Clears what a status brought, keeping what the printer last named.
inline void clear_news(PrintReport& report) {
  report.from_connection = false;
  report.named_print_state.reset();
  report.named_total_duration.reset();
  report.named_file = false;
  report.whole = false;
  report.after_start = false;
  report.print_error_line.reset();
  report.print_done_line = false;
  report.history_finished.reset();
  report.opened_file.reset();
  report.opened_by_start = false;
  report.history.reset();
  report.host = HostNotice::None;
}

}  // namespace core
