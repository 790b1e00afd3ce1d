#pragma once
// The active set turned into the configuration the slicer receives: one resolved map for the
// machine, one for the process, and per spool the filament values and the values of the head
// that feeds it (entries at one position belong to one spool). Pure computation over copies.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile/active_set/active_set.hpp"
#include "profile/resolve/setting_value.hpp"

namespace profile::resolve {

// Used when one head of a multi-head printer prints alone.
struct PrintHeadPlan {
  std::vector<std::uint32_t> heads;  // head_idx of every spool, in spool order
  std::uint32_t print_head = 0;
  std::uint32_t spool = 0;  // position of the spool chosen for the print head
  bool has_filament = false;
  bool operator==(const PrintHeadPlan&) const = default;
};

struct ResolvedConfig {
  std::vector<ResolvedMap> extruders;
  std::vector<ResolvedMap> filaments;
  std::optional<std::string> active_printer_id;
  std::optional<PrintHeadPlan> print_head_plan;
  ResolvedMap machine;
  ResolvedMap process;
  std::uint32_t extruder_count = 1;
  std::uint32_t spool_count = 1;
};

std::expected<ResolvedConfig, ProfileError> build_resolved_config(
    const active_set::ActiveSet& set, const presets::PresetMap& presets, const AiOverlay& overlay,
    const settings::SettingsSchema& catalog, const std::vector<CalibrationValue>* calibration,
    const std::optional<std::string>& printer_id);

// Copies each entry of the scope under its slicer-engine name when that name has no entry yet.
void add_libslic3r_aliases(ResolvedMap& map, const settings::SettingsSchema& catalog,
                           record::SettingScope scope);

// Filament values that stand in for their head's extruder values, spool by spool.
void apply_cross_scope_overrides(std::vector<ResolvedMap>& extruders,
                                 const std::vector<ResolvedMap>& filaments,
                                 const settings::SettingsSchema& catalog);

std::optional<PrintHeadPlan> head_slot_map(const active_set::ActiveSet& set);

// Typed reads; none when the key is absent or of another kind.
std::optional<double> get_f64(const ResolvedMap& map, const std::string& key);
std::optional<std::string> get_string(const ResolvedMap& map, const std::string& key);
// A float is truncated toward zero and saturated; NaN reads as 0.
std::optional<std::int64_t> get_i64(const ResolvedMap& map, const std::string& key);
// The first two numbers of a list of at least two.
std::optional<std::pair<double, double>> get_pair(const ResolvedMap& map, const std::string& key);

// Every value by key; "filament_color_hex" text is also given as "filament_colour".
std::map<std::string, record::SettingValue> flatten_with_filament_colour(const ResolvedMap& map);

}  // namespace profile::resolve
