#pragma once
// The nozzle check before a print reaches one of the maker's printers: the G-code footer's
// nozzle diameters against the tool heads the printer reports. It passes, or gives the Russian
// message the submission is refused with (code -32051).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent_state.hpp"
#include "requests/printer_params.hpp"

namespace dispatch {

inline constexpr std::int32_t kNozzleMismatchCode = -32051;

boost::asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer);

// The mismatch lines of the footer against the tools; `identity` maps footer position i to head
// i (it falls back to matching any nozzle when the counts or the heads do not line up).
std::vector<std::string> nozzle_mismatch_text(const std::vector<requests::PrinterTool>& tools,
                                              const std::vector<double>& footer, bool identity);

// 0.4 as "0,4", 1.0 as "1".
std::string millimetres_text(double value);

}  // namespace dispatch
