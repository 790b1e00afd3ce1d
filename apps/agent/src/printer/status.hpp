#pragma once
// A printer's live status as the agent keeps it per connection, its JSON form, and the merge of
// Moonraker's status reports into it.
//
// Moonraker sends the full status of every subscribed object in its subscribe reply and then
// only the fields that changed; `merge_status_report` folds either into the kept status. Fields a
// report does not name, or names with a value of the wrong kind, stay as they were.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace printer {

enum class PrinterState { Disconnected, Idle, Printing, Paused, Error };

std::string_view state_text(PrinterState state);

struct TempReading {
  float current = 0;
  float target = 0;
  float power_pct = 0;
};

struct PrinterTemperatures {
  TempReading nozzle;
  TempReading bed;
  std::optional<TempReading> chamber;
};

struct PrintProgress {
  std::optional<std::string> job_id;
  std::string filename;
  std::uint32_t elapsed_seconds = 0;
  std::optional<std::uint32_t> estimated_total_seconds;
  float progress_pct = 0;
  std::optional<std::uint32_t> current_layer;
  std::optional<std::uint32_t> total_layers;
};

struct PrinterStatusEvent {
  std::string printer_id;
  std::int64_t timestamp = 0;  // Unix seconds of the latest change
  PrinterState state = PrinterState::Disconnected;
  std::optional<PrinterTemperatures> temperatures;
  std::optional<std::array<float, 3>> position;
  std::optional<PrintProgress> progress;
  std::optional<std::string> error_message;
  std::optional<std::string> firmware;  // never set for Moonraker printers
  bool print_cancelled = false;

  // Not part of the JSON form. Whether the connection made this status (opened, lost, stopped)
  // rather than a report of the printer, and the print_stats state text the report named, if it
  // named one: a print the agent cannot hear for a while has not ended.
  bool from_connection = false;
  std::optional<std::string> reported_print_state;
  // The print_stats total_duration the report named, if it named one: a print retried while the
  // printer still shows the last one's error can end with nothing else changed.
  std::optional<double> reported_total_duration;
  // Set only on the status made for an error line ("!! ...", the prefix dropped) that the
  // printer sent after accepting a print start and before its next report on the print.
  std::optional<std::string> print_error_line;
  // Set on the first report naming print_stats after the printer accepted a print start: what it
  // says of the print is that start's doing, even as the first report a connection hears.
  bool after_start = false;
  // Set only on the statuses made for the other signs of that print's end before such a report:
  // the "Done printing file" line, and the status of the printer's history entry that finished.
  bool print_done_line = false;
  std::optional<std::string> history_finished;
};

// What the session says when it loses the printer and tries again.
inline constexpr std::string_view kConnectionLostMessage = "connection lost; reconnecting…";

// The connection's own change of the printer's state, stamped with `now`.
void set_connection_state(PrinterStatusEvent& status, PrinterState state, std::int64_t now);

// All nine keys, absent values as null; 32-bit floats widened (a non-finite one is null).
nlohmann::json to_json(const PrinterStatusEvent& status);

// Folds one status object (Klipper object name -> fields) into `status` and stamps it with `now`.
void merge_status_report(PrinterStatusEvent& status, const nlohmann::json& report,
                         std::int64_t now);

// Marks `status`, stamped with `now`, as the one that tells of a print's error line.
void note_print_error_line(PrinterStatusEvent& status, std::string line, std::int64_t now);
// Marks `status`, stamped with `now`, as the one that tells of the "Done printing file" line.
void note_print_done_line(PrinterStatusEvent& status, std::int64_t now);
// Marks `status`, stamped with `now`, as the one that tells of a finished history entry.
void note_history_finished(PrinterStatusEvent& status, std::string job_status, std::int64_t now);

// The current Unix time in whole seconds.
std::int64_t unix_now();

}  // namespace printer
