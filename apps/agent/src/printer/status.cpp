/*
 * Folds partial printer reports into one PrinterStatusEvent and writes that event as JSON.
 * merge_status_report overlays what a report names on the stored values, so most fields a report
 * leaves out keep their last reading. Both it and set_connection_state first stamp the time and
 * clear the news in status.print, so whoever needs the news of one update must read it before the
 * next. Nothing here locks, so updates to one event must come one at a time and in order.
 */
#include "printer/status.hpp"

#include <chrono>
#include <cmath>

namespace printer {
namespace {

using nlohmann::json;

json float_json(float v) {
  // JSON has no NaN or infinity, so a reader gets null. Finite values are widened exactly, which
  // shows: 0.1f is written as 0.10000000149011612.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

json reading_json(const TempReading& r) {
  return json{{"current", float_json(r.current)},
              {"target", float_json(r.target)},
              {"power_pct", float_json(r.power_pct)}};
}

template <class T>
json opt_json(const std::optional<T>& v) {
  return v ? json(*v) : json();
}

// Missing, null and non-numeric members all give nullopt, which lets callers keep the value they
// already have.
std::optional<double> number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The three heater fields: temperature and target as reported, power from Klipper's 0..1.
void read_heater(const json& heater, TempReading& into) {
  // Each field is overlaid by itself: a report with only a temperature keeps the earlier target
  // and power. A power of 0.5 is stored as 50.
  if (auto v = number(heater, "temperature")) into.current = static_cast<float>(*v);
  if (auto v = number(heater, "target")) into.target = static_cast<float>(*v);
  if (auto v = number(heater, "power")) into.power_pct = static_cast<float>(*v) * 100.0f;
}

std::uint32_t seconds_rule(double v) {
  if (!(v > 0)) return 0;  // negative and NaN alike
  // Converting a double outside the target's range is undefined in C++, so large values are capped
  // first. Within the range the fraction is dropped: 59.9 gives 59.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Only a non-negative integer counts; its low 32 bits remain.
std::optional<std::uint32_t> count_rule(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned values too, and those above the
  // int64 range would not survive the signed path. As an example of the wrap, 5000000000 becomes
  // 705032704. A float such as 12.0 is not counted.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

struct StateMapping {
  std::string_view text;
  PrinterState state;
};
// Print states as reported and what they become. A text not listed leaves the previous state
// alone. "cancelled" and "error" share one state, and print_cancelled tells them apart.
constexpr StateMapping kStates[] = {
    {"standby", PrinterState::Idle},      {"ready", PrinterState::Idle},
    {"printing", PrinterState::Printing}, {"paused", PrinterState::Paused},
    {"complete", PrinterState::Idle},     {"cancelled", PrinterState::Error},
    {"error", PrinterState::Error},
};

}  // namespace

std::string_view state_text(PrinterState state) {
  switch (state) {
    case PrinterState::Disconnected: return "disconnected";
    case PrinterState::Idle: return "idle";
    case PrinterState::Printing: return "printing";
    case PrinterState::Paused: return "paused";
    case PrinterState::Error: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

// Each key is written whatever is known, with null for absent parts, so the shape of the object
// does not vary.
json to_json(const PrinterStatusEvent& s) {
  json out = json::object();
  out["printer_id"] = s.printer_id;
  out["timestamp"] = s.timestamp;
  out["state"] = state_text(s.state);
  if (s.temperatures) {
    out["temperatures"] = json{
        {"nozzle", reading_json(s.temperatures->nozzle)},
        {"bed", reading_json(s.temperatures->bed)},
        {"chamber", s.temperatures->chamber ? reading_json(*s.temperatures->chamber) : json()}};
  } else {
    out["temperatures"] = nullptr;
  }
  if (s.position) {
    out["position"] = json::array(
        {float_json((*s.position)[0]), float_json((*s.position)[1]), float_json((*s.position)[2])});
  } else {
    out["position"] = nullptr;
  }
  if (s.progress) {
    const auto& p = *s.progress;
    out["progress"] = json{{"job_id", opt_json(p.job_id)},
                           {"filename", p.filename},
                           {"elapsed_seconds", p.elapsed_seconds},
                           {"estimated_total_seconds", opt_json(p.estimated_total_seconds)},
                           {"progress_pct", float_json(p.progress_pct)},
                           {"current_layer", opt_json(p.current_layer)},
                           {"total_layers", opt_json(p.total_layers)}};
  } else {
    out["progress"] = nullptr;
  }
  out["error_message"] = opt_json(s.error_message);
  out["firmware"] = opt_json(s.firmware);
  out["print_cancelled"] = s.print_cancelled;
  return out;
}

// Changes the state without a report from the printer. Temperatures, position and progress stay as
// last read.
void set_connection_state(PrinterStatusEvent& status, PrinterState state, std::int64_t now) {
  status.state = state;
  status.timestamp = now;
  core::clear_news(status.print);
  // Set after the clearing, so that clear_news cannot undo it.
  status.print.from_connection = true;
}

void begin_note(PrinterStatusEvent& status, std::int64_t now) {
  status.timestamp = now;
  core::clear_news(status.print);
}

namespace {

// webhooks: the host's own state, beside the print's.
void merge_host_report(PrinterStatusEvent& status, const json& report) {
  auto it = report.find("webhooks");
  if (it == report.end() || !it->is_object()) return;
  // The two texts are taken separately, so a report with only one of them leaves the other as it
  // was.
  if (auto state = it->find("state"); state != it->end() && state->is_string()) {
    status.print.host_state = state->get<std::string>();
  }
  if (auto text = it->find("state_message"); text != it->end() && text->is_string()) {
    status.print.host_message = text->get<std::string>();
  }
}

}  // namespace

void merge_status_report(PrinterStatusEvent& status, const json& report, std::int64_t now) {
  // Must come before anything is written to status.print, since it clears the previous update's
  // news. A report that is not an object still moves the timestamp.
  begin_note(status, now);
  if (!report.is_object()) return;
  merge_host_report(status, report);
  // Gives null for a member that is missing or not an object, so a null section in a report is
  // passed over.
  auto object = [&](const char* name) -> const json* {
    auto it = report.find(name);
    return it != report.end() && it->is_object() ? &*it : nullptr;
  };

  if (report.contains("extruder") || report.contains("heater_bed") ||
      report.contains("heater_generic chamber")) {
    // Works on a copy of the last readings, so a report with only the bed keeps the nozzle's
    // values.
    PrinterTemperatures temps = status.temperatures.value_or(PrinterTemperatures{});
    if (auto* e = object("extruder")) read_heater(*e, temps.nozzle);
    if (auto* b = object("heater_bed")) read_heater(*b, temps.bed);
    if (auto* c = object("heater_generic chamber")) {
      // The chamber exists from its first report on; until then to_json writes it as null.
      if (!temps.chamber) temps.chamber.emplace();
      read_heater(*c, *temps.chamber);
    }
    status.temperatures = temps;
  }

  if (auto* toolhead = object("toolhead")) {
    auto it = toolhead->find("position");
    // Klipper sends x, y, z and the extruder position; only the first three are used. A shorter
    // array leaves the old position in place, while an element that is not a number becomes 0.
    if (it != toolhead->end() && it->is_array() && it->size() >= 3) {
      std::array<float, 3> pos{};
      for (std::size_t i = 0; i < 3; ++i) {
        const json& v = (*it)[i];
        pos[i] = v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f;
      }
      status.position = pos;
    }
  }

  if (report.contains("print_stats") || report.contains("display_status") ||
      report.contains("virtual_sdcard")) {
    // Changes gather in this copy and reach status only through the check at the end of the block.
    PrintProgress work = status.progress.value_or(PrintProgress{});
    if (auto* ps = object("print_stats")) {
      if (auto it = ps->find("state"); it != ps->end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        status.print.named_print_state = text;
        status.print.print_state = text;
        // Follows each state text, so "printing" after "cancelled" clears it. A report without a
        // state leaves it unchanged.
        status.print_cancelled = text == "cancelled";
        for (const auto& m : kStates) {
          if (m.text == text) status.state = m.state;
        }
      }
      if (auto it = ps->find("message"); it != ps->end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (!text.empty()) status.error_message = text;
        status.print.message = text.empty() ? std::nullopt : std::optional<std::string>(text);
      }
      if (auto it = ps->find("filename"); it != ps->end() && it->is_string()) {
        work.filename = it->get<std::string>();
        status.print.file = work.filename;
        // Set for an empty filename as well, which tells a file that was cleared from one the
        // report did not mention.
        status.print.named_file = true;
      }
      if (auto v = number(*ps, "print_duration")) work.elapsed_seconds = seconds_rule(*v);
      // Holds only what this print_stats said, nullopt included, while total_duration below keeps
      // the last known value.
      status.print.named_total_duration = number(*ps, "total_duration");
      if (status.print.named_total_duration) {
        status.print.total_duration = status.print.named_total_duration;
      }
      if (auto it = ps->find("info"); it != ps->end() && it->is_object()) {
        if (auto v = count_rule(*it, "current_layer")) work.current_layer = *v;
        if (auto v = count_rule(*it, "total_layer")) work.total_layers = *v;
        if (auto v = number(*it, "estimated_time")) work.estimated_total_seconds = seconds_rule(*v);
      }
    }
    std::optional<double> pct;
    if (auto* d = object("display_status")) pct = number(*d, "progress");
    // virtual_sdcard is only the fallback. A display_status progress of 0 is a value and stops it
    // from being asked. A fraction of 0.25 is stored as 25.
    if (!pct) {
      if (auto* v = object("virtual_sdcard")) pct = number(*v, "progress");
    }
    if (pct) work.progress_pct = static_cast<float>(*pct * 100.0);
    // Read whichever source gave the progress, because only this object has the file position.
    if (auto* v = object("virtual_sdcard")) {
      if (auto at = v->find("file_position"); at != v->end() && at->is_number_integer()) {
        status.print.file_position = at->get<std::int64_t>();
      }
    }
    // With no time, no filename and no progress there is no print to show, so an idle printer's
    // first report leaves progress unset.
    if (work.elapsed_seconds != 0 || !work.filename.empty() || work.progress_pct > 0) {
      status.progress = std::move(work);
    }
  }
}

// Whole seconds since the Unix epoch, with the fraction dropped.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace printer
