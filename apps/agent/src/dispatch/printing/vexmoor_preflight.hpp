#pragma once
// Whether a Vexmoor printer still confirms the spool-to-head assignment a print was sliced for:
// the system must be the Vexmoor one, each head and each slot bound at most once, and every bound
// slot loaded, ready and feeding its head. A pure check over what the printer reported.
#include <optional>
#include <string>
#include <vector>

#include "printer/filament_systems/filament_systems.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing {

// None when every binding holds (an empty list always does); otherwise the refusal's text, for
// the first binding that fails.
std::optional<std::string> vexmoor_binding_refusal(
    const std::optional<printer::filament_systems::FilamentSystemStatus>& system,
    const std::vector<requests::VexmoorBinding>& bindings);

}  // namespace dispatch::printing
