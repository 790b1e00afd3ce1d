#pragma once
// The nozzle rule of a print on one of the maker's printers: which printer head each nozzle of a
// G-code footer belongs to (by the active set's spools, or head i for position i), and the lines
// that say where the footer, the heads' extruder presets and their filaments disagree with the
// tools the printer reports (within 0.01 mm; an abrasive filament on a brass nozzle), in the
// Russian the refusal of the print is written in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile/active_set/active_set.hpp"
#include "profile/resolve/config.hpp"
#include "requests/printer_params.hpp"

namespace profile::resolve {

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

// The refusal of a print for these lines (the selection's own findings first); none for none.
std::optional<std::string> nozzle_refusal_text(const std::vector<std::string>& lines);

// Spool i of the resolved set as footer position i; any-nozzle when no spool counts.
FooterHeads active_set_nozzles(const active_set::ActiveSet& set);

// Without a slice's selection: head i for footer position i when the set has one spool per
// head, else any nozzle.
FooterHeads stored_set_nozzles(const active_set::ActiveSet& set);

// One entry per head that prints with an extruder preset and feeds a spool with a filament.
std::vector<HeadExtruder> printer_extruder_fields(const active_set::ActiveSet& set,
                                                  const ResolvedConfig& config);

// 0.4 as "0,4", 1.0 as "1".
std::string millimetres_text(double value);

}  // namespace profile::resolve
