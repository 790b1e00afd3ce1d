#pragma once
// The slicer's settings footer at the end of a G-code ("; key = value" lines, the last megabyte
// only) and the comparison of its filament types with the printer's filament system.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printer/filament_systems/filament_systems.hpp"

namespace dispatch {

// The file readers throw the I/O error of opening or sizing the file; unreadable lines are
// skipped. The last matching line of the window counts.
std::vector<double> read_gcode_footer(const std::string& path);
std::vector<double> read_gcode_footer_nozzles(std::string_view text);
std::vector<std::uint32_t> read_gcode_used_tools(const std::string& path);
std::vector<std::string> read_gcode_filament_types(const std::string& path);

// Warnings for the slots whose loaded material differs from the G-code's filament of the same
// tool, sorted by text.
std::vector<std::string> check_filament_slots(
    const std::vector<std::string>& gcode_types,
    const printer::filament_systems::FilamentSystemStatus& status,
    const printer::filament_systems::FilamentSlotsState& slots);

}  // namespace dispatch
