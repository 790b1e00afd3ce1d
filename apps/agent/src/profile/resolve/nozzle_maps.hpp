#pragma once
// What nozzle each part of a resolved configuration was made for, set beside the nozzle of the
// extruder preset of every head that prints. A disagreement of more than 0.01 mm is a conflict:
// the slicer would lay lines for one nozzle through another.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile/active_set/active_set.hpp"
#include "profile/resolve/config.hpp"

namespace profile::resolve {

enum class NozzleConflictKind : std::uint8_t {
  Process = 0,
  Filament = 1,
  Machine = 2,
  Extruder = 3
};

struct NozzleConflict {
  record::Uuid preset_id;
  double expected = 0;  // the nozzle the preset was made for, mm
  double measured = 0;  // the head's extruder nozzle, mm
  std::uint32_t head = 0;
  NozzleConflictKind kind = NozzleConflictKind::Process;
  bool operator==(const NozzleConflict&) const = default;
};

struct NozzleMaps {
  std::map<std::uint32_t, double> head_nozzles;         // head slot -> extruder nozzle_diameter
  std::optional<double> process_for_nozzle;             // when the process names a nozzle
  std::map<std::uint32_t, double> filament_for_nozzle;  // spool_idx -> nozzle named
  std::vector<NozzleConflict> conflicts;                // heads in slot order
};

// Reads the configuration built from `set`; never fails. Heads without an extruder preset, a
// spool, or a positive nozzle_diameter are not judged; with a print-head plan only that head is.
NozzleMaps nozzle_profile_maps(const active_set::ActiveSet& set,
                               const resolve::ResolvedConfig& config);

// A nozzle setting ("process_for_nozzle", "filament_for_nozzle", "nozzle_diameter") as a
// diameter: a number above 0 or a text reading as one; "any" never does.
std::optional<double> nozzle_setting_number(const record::SettingValue& value);

}  // namespace profile::resolve

namespace profile::resolve::nozzle_sync {

// "nozzle mismatch — head 1: process expects 0.6 mm, extruder has 0.4 mm; ...; pass
// allow_nozzle_mismatch to slice anyway"
std::string format_conflicts(const std::vector<NozzleConflict>& conflicts);

// The print preflight's wording of one conflict: "T0: процесс сделан под сопло 0,6 мм, в
// экструдере головы 0,4 мм".
std::string conflict_text_ru(const NozzleConflict& conflict);

// The shortest decimal text that reads back as the same number (0.4, 1, 0.25).
std::string shortest_number(double value);

}  // namespace profile::resolve::nozzle_sync
