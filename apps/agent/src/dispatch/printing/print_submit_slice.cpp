/*
 * Asks the slicing service first and judges the path itself only when that finds nothing, so a
 * known job's selection wins over the empty one.
 */
#include "dispatch/printing/print_submit_slice.hpp"

#include "printer/nozzle_guard.hpp"
#include "slicing/service.hpp"

namespace dispatch::printing {

std::optional<slicing::SlicePresets> slice_record_for(const core::AgentState& state,
                                                      const std::string& gcode_path) {
  if (auto presets = state.slicing->presets_for_gcode(gcode_path)) return presets;
  if (printer::nozzle_guard::is_daemon_slice_output(gcode_path)) return slicing::SlicePresets{};
  return std::nullopt;
}

}  // namespace dispatch::printing
