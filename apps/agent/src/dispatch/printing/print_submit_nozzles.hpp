#pragma once
// The nozzle check before a print reaches one of the maker's printers: the G-code footer's
// nozzle diameters against the tool heads the printer reports and, with a preset selection, the
// selected presets and the heads' extruders against those nozzles. It passes, or gives the
// Russian message the submission is refused with (code -32051).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "profile/active_set/active_set.hpp"
#include "profile/resolve/config.hpp"
#include "profile/store/store.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing {

inline constexpr std::int32_t kNozzleMismatchCode = -32051;

// `presets`: the selection the file was sliced with (a slice record or the caller's own
// `presets`); without one the stored active set only says how the footer maps onto heads.
boost::asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer,
    std::optional<profile::store::SlicePresetOverride> presets = std::nullopt);

// Which printer head each footer position belongs to.
struct FooterHeads {
  enum class Kind { AnyNozzle, Identity, PerSpool };
  struct Spool {
    bool counts = false;
    std::uint32_t head = 0;
  };
  Kind kind = Kind::AnyNozzle;
  std::vector<Spool> spools;  // PerSpool: footer position i is spool i

  static FooterHeads any_nozzle() { return {}; }
  static FooterHeads identity() { return {Kind::Identity, {}}; }
};

// A head slot that prints with an extruder preset, as the check weighs it.
struct HeadExtruder {
  std::optional<double> nozzle;  // mm, above zero
  std::int32_t head = 0;
  bool abrasive = false;
};

// The mismatch lines of the footer and the head extruders against the tools. A mapping whose
// counts do not line up with the footer falls back to matching any nozzle.
std::vector<std::string> nozzle_mismatch_text(const std::vector<requests::PrinterTool>& tools,
                                              const std::vector<HeadExtruder>& extruders,
                                              const std::vector<double>& footer,
                                              const FooterHeads& heads);

// Spool i of the resolved set as footer position i; any-nozzle when no spool counts.
FooterHeads active_set_nozzles(const profile::active_set::ActiveSet& set);

// One entry per head that prints with an extruder preset and feeds a spool with a filament.
std::vector<HeadExtruder> printer_extruder_fields(const profile::active_set::ActiveSet& set,
                                                  const profile::resolve::ResolvedConfig& config);

// 0.4 as "0,4", 1.0 as "1".
std::string millimetres_text(double value);

}  // namespace dispatch::printing
