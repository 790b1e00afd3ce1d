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

#include "core/print_report.hpp"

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

  // Not part of the JSON form: the typed record of what the status says of the print (the
  // printer's own words on it, and what this status brought).
  core::PrintReport print;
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

// Clears what the last status brought and stamps `status` with `now`: the start of a status
// that tells of a console line, a history change or a host notice (set in `status.print`).
void begin_note(PrinterStatusEvent& status, std::int64_t now);

// The current Unix time in whole seconds.
std::int64_t unix_now();

}  // namespace printer
