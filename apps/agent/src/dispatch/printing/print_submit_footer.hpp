#pragma once
// The slicer's settings footer at the end of a G-code ("; key = value" lines, the last megabyte
// only) and the comparison of its filament types with the printer's filament system.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/caller_files.hpp"
#include "printer/filament_systems/filament_systems.hpp"

namespace dispatch::printing {

// The footer window of a G-code file a caller named: its last megabyte. The read blocks (run it
// on the blocking pool) and throws base::CallerFileError for a file that cannot be read or is
// not a regular file.
std::string read_gcode_footer_window(const std::string& path);
std::string read_gcode_footer_window(const base::CallerFile& file);

// The readers of a window skip unreadable lines; the last matching line of the window counts.
std::vector<double> gcode_footer_nozzles(std::string_view window);
std::vector<std::uint32_t> gcode_used_tools(std::string_view window);
std::vector<std::string> gcode_filament_types(std::string_view window);

// The same from the file: read_gcode_footer_window, then the window's reader.
std::vector<std::string> read_gcode_filament_types(const std::string& path);

// The nozzles of G-code given as text: the last megabyte, unless it starts inside a character.
std::vector<double> read_gcode_footer_nozzles(std::string_view text);

// Warnings for the slots whose loaded material differs from the G-code's filament of the same
// tool, sorted by text.
std::vector<std::string> check_filament_slots(
    const std::vector<std::string>& gcode_types,
    const printer::filament_systems::FilamentSystemStatus& status,
    const printer::filament_systems::FilamentSlotsState& slots);

}  // namespace dispatch::printing
