#pragma once
// The slice record of a submitted G-code file: the preset selection it was sliced with, when the
// agent's own slicing made it. The nozzle check weighs the selection against the printer.
#include <optional>
#include <string>

#include "slicing/job.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing {

// The selection of the slice job whose output is `gcode_path`; an empty selection for a daemon
// slice whose job this agent no longer knows (one made before a restart); none for any other file.
std::optional<slicing::SlicePresets> slice_record_for(const core::AgentState& state,
                                                      const std::string& gcode_path);

}  // namespace dispatch::printing
