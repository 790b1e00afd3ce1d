#pragma once
// The nozzle check before a print reaches one of the maker's printers: the G-code footer's
// nozzle diameters against the tool heads the printer reports and, with a preset selection, the
// selected presets and the heads' extruders against those nozzles (the rule and its texts:
// profile/resolve/print_nozzles.hpp). It passes, or gives the Russian message the submission is
// refused with (code -32051).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "printer/moonraker.hpp"
#include "profile/store/store.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing {

inline constexpr std::int32_t kNozzleMismatchCode = -32051;

// `presets`: the selection the file was sliced with (a slice record or the caller's own
// `presets`); without one the stored active set only says how the footer maps onto heads.
// `adapter`: the printer's connection as the submission found it; without one the controller is
// asked for it here.
boost::asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer,
    std::optional<profile::store::SlicePresetOverride> presets = std::nullopt,
    std::optional<printer::moonraker::MoonrakerAdapter> adapter = std::nullopt);

}  // namespace dispatch::printing
