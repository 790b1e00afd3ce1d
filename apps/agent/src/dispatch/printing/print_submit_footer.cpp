/*
 * Pulls settings out of the "; key = value" lines at the end of a G-code and compares its filament
 * types with what the printer reports as loaded. A window of text passes through each_line and
 * match, and last_value hands the matching value to a parser for that setting. A setting that is
 * absent yields an empty list, not an error. The window readers and the slot comparison keep no
 * state, so one window can serve several of them.
 */
#include "dispatch/printing/print_submit_footer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/ascii.hpp"
#include "base/caller_files.hpp"
#include "base/utf8.hpp"

namespace dispatch::printing {
namespace {

constexpr std::uint64_t kWindow = 1048576;

// The value of "; <key> = value", when the line is one.
std::optional<std::string_view> match(std::string_view line, std::string_view key) {
  line = base::trim_ascii_left(line);
  if (!line.starts_with(';')) return std::nullopt;
  line = base::trim_ascii_left(line.substr(1));
  if (!line.starts_with(key)) return std::nullopt;
  line = base::trim_ascii_left(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  return line.substr(1);
}

// Every line of the window, "\r\n" or "\n" ended, lines that are no UTF-8 left out.
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A window cut inside a character can begin with a broken line; skipping it here leaves the
    // rest readable.
    if (base::is_valid_utf8(line)) f(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The whole piece must be a number: "0.4" parses, while "0.4mm", an empty piece or a value out of
// range gives none.
std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    // from_chars refuses a leading '+', which the footer may carry.
    if (s.starts_with('+') && s.size() > 1 && s[1] != '-') return parse_double(s.substr(1));
    return std::nullopt;
  }
  return v;
}

template <class T, class F>
T last_value(std::string_view text, std::string_view key, F&& parse) {
  T result{};
  each_line(text, [&](std::string_view line) {
    // Each match overwrites the one before, even when its value parses to an empty list.
    if (auto value = match(line, key)) result = parse(*value);
  });
  return result;
}

std::vector<double> nozzles(std::string_view text) {
  return last_value<std::vector<double>>(text, "nozzle_diameter", [](std::string_view value) {
    std::vector<double> out;
    std::size_t start = 0;
    for (;;) {
      auto comma = value.find(',', start);
      // Pieces that are not numbers are dropped, so "0.4,x,0.6" gives {0.4, 0.6}.
      if (auto v = parse_double(base::trim_ascii(
              value.substr(start, comma == value.npos ? value.npos : comma - start)))) {
        out.push_back(*v);
      }
      if (comma == value.npos) break;
      start = comma + 1;
    }
    return out;
  });
}

// Folds only A-Z, so "PLA" equals "pla" while bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string read_gcode_footer_window(const std::string& path) {
  return read_gcode_footer_window(base::CallerFile::open(path));
}

std::string read_gcode_footer_window(const base::CallerFile& file) {
  return file.read_tail(kWindow);
}

std::vector<double> gcode_footer_nozzles(std::string_view window) { return nozzles(window); }

std::vector<double> read_gcode_footer_nozzles(std::string_view text) {
  if (text.size() > kWindow) {
    auto tail = text.substr(text.size() - kWindow);
    // A window starting inside a character takes the whole text.
    if (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) != 0x80) text = tail;
  }
  return nozzles(text);
}

std::vector<std::string> read_gcode_filament_types(const std::string& path) {
  return gcode_filament_types(read_gcode_footer_window(path));
}

std::vector<std::uint32_t> gcode_used_tools(std::string_view window) {
  return last_value<std::vector<std::uint32_t>>(
      window, "filament used [mm]", [](std::string_view value) {
        std::vector<std::uint32_t> out;
        std::size_t start = 0;
        // The index advances for every piece, used or not, because it is the tool number:
        // "12.5,0.00,3.1" gives {0, 2}.
        for (std::uint32_t index = 0;; ++index) {
          auto comma = value.find(',', start);
          auto v = parse_double(base::trim_ascii(
              value.substr(start, comma == value.npos ? value.npos : comma - start)));
          if (v && *v > 0 && !std::isnan(*v)) out.push_back(index);
          if (comma == value.npos) break;
          start = comma + 1;
        }
        return out;
      });
}

std::vector<std::string> gcode_filament_types(std::string_view window) {
  return last_value<std::vector<std::string>>(window, "filament_type", [](std::string_view value) {
    std::vector<std::string> out;
    // The list itself is split at ';', which is no conflict with the comment sign: match has
    // already removed that one. "PLA;PETG" gives {"PLA", "PETG"}.
    value = base::trim_ascii(value);
    std::size_t start = 0;
    for (;;) {
      auto semi = value.find(';', start);
      auto piece =
          base::trim_ascii(value.substr(start, semi == value.npos ? value.npos : semi - start));
      if (!piece.empty()) out.emplace_back(piece);
      if (semi == value.npos) break;
      start = semi + 1;
    }
    return out;
  });
}

std::vector<std::string> check_filament_slots(
    const std::vector<std::string>& gcode_types,
    const printer::filament_systems::FilamentSystemStatus& status,
    const printer::filament_systems::FilamentSlotsState& slots) {
  // Without the slot-to-tool map nothing can be compared, and an empty result would read as
  // agreement, so a single warning says so.
  if (!status.tool_numbers_by_slot) {
    return {"машина не сказала, какой инструмент отвечает за слот — пруток не сверен"};
  }
  std::vector<std::string> warnings;
  for (const auto& [slot, tool] : *status.tool_numbers_by_slot) {
    // The G-code names no filament for this tool; the check also keeps the index below in range.
    if (tool >= gcode_types.size()) continue;
    const std::string& wanted = gcode_types[tool];
    auto it = slots.slots.find(slot);
    // A slot with no entry or no reported material type gives no warning, since there is nothing
    // to compare.
    if (it == slots.slots.end() || !it->second.material_type) continue;
    const auto& loaded = it->second;
    if (ascii_iequal(*loaded.material_type, wanted)) continue;
    std::string machine = *loaded.material_type;
    // The material only adds detail to the text; the comparison rests on the type alone.
    if (loaded.material) machine += " (" + *loaded.material + ")";
    warnings.push_back(slot + ": в файле " + wanted + ", в машине " + machine);
  }
  std::stable_sort(warnings.begin(), warnings.end());
  return warnings;
}

}  // namespace dispatch::printing
