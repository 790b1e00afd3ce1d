/*
 * Walks the settings catalog once per scope or position to fill resolved maps, then arranges them
 * as one filament map and one extruder map per spool. Machine and process come first, then heads,
 * then spools, and the first key that fails ends the build with its error. Slicer-engine aliases
 * are added within each scope's pass, while filament overrides are laid over the extruder maps
 * once both lists are complete. The typed readers take single values out of a finished map and
 * give none for a missing key or an unfit kind.
 */
#include "profile/resolve/config.hpp"

#include <cmath>
#include <limits>

namespace profile::resolve {
namespace {

using record::SettingScope;

// Integers are accepted as well as floats, so 1 and 1.0 read alike. Text is not parsed here and
// gives none.
std::optional<double> number(const record::SettingValue& v) {
  if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.v));
  if (v.is_float()) return std::get<double>(v.v);
  return std::nullopt;
}

// The catalog decides which keys exist, so a scope with no preset is still walked in full and
// resolve_key receives the empty preset. On an error `out` keeps the entries filled so far; the
// callers drop it by returning at once.
std::expected<void, ProfileError> resolve_scope(
    ResolvedMap& out, SettingScope scope, const std::optional<record::Uuid>& preset,
    std::optional<std::uint32_t> slot, const presets::PresetMap& presets, const AiOverlay& overlay,
    const settings::SettingsSchema& catalog, const std::vector<CalibrationValue>* calibration) {
  for (const auto& def : catalog.defs) {
    if (def.scope != scope) continue;
    auto v = resolve_key(scope, preset, slot, def.key, presets, overlay, catalog, calibration);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(def.key, std::move(*v));
  }
  // Comes after the loop because an alias is copied from an entry that must already be in the map,
  // and a setting resolved under that very name keeps its place.
  add_libslic3r_aliases(out, catalog, scope);
  return {};
}

}  // namespace

std::expected<ResolvedConfig, ProfileError> build_resolved_config(
    const active_set::ActiveSet& set, const presets::PresetMap& presets, const AiOverlay& overlay,
    const settings::SettingsSchema& catalog, const std::vector<CalibrationValue>* calibration,
    const std::optional<std::string>& printer_id) {
  ResolvedConfig config;
  if (auto r = resolve_scope(config.machine, SettingScope::Machine, set.machine_preset_id,
                             std::nullopt, presets, overlay, catalog, calibration);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = resolve_scope(config.process, SettingScope::Process, set.process_preset_id,
                             std::nullopt, presets, overlay, catalog, calibration);
      !r) {
    return std::unexpected(r.error());
  }
  // Heads are resolved once and kept aside, since several spools may share one and the result is
  // listed by spool.
  std::vector<ResolvedMap> per_slot;
  per_slot.reserve(set.slots.size());
  for (const auto& slot : set.slots) {
    ResolvedMap m;
    if (auto r = resolve_scope(m, SettingScope::Extruder, slot.extruder_preset_id, slot.slot_idx,
                               presets, overlay, catalog, calibration);
        !r) {
      return std::unexpected(r.error());
    }
    per_slot.push_back(std::move(m));
  }
  for (const auto& spool : set.spools) {
    ResolvedMap f;
    if (auto r = resolve_scope(f, SettingScope::Filament, spool.filament_preset_id, spool.spool_idx,
                               presets, overlay, catalog, calibration);
        !r) {
      return std::unexpected(r.error());
    }
    config.filaments.push_back(std::move(f));
    // Heads are addressed by position in the slot list, as the set stores one slot per head.
    config.extruders.push_back(spool.head_idx < per_slot.size() ? per_slot[spool.head_idx]
                                                                : ResolvedMap{});
  }
  // Needs both lists filled and aligned by spool, so it cannot move into the loop above.
  apply_cross_scope_overrides(config.extruders, config.filaments, catalog);
  config.active_printer_id = printer_id;
  config.print_head_plan = head_slot_map(set);
  config.extruder_count = set.extruder_count;
  config.spool_count = set.spool_count;
  return config;
}

void add_libslic3r_aliases(ResolvedMap& map, const settings::SettingsSchema& catalog,
                           SettingScope scope) {
  for (const auto& def : catalog.defs) {
    if (def.scope != scope || !def.libslic3r_key || *def.libslic3r_key == def.key) continue;
    // An entry already present wins, so a second definition naming the same alias does not replace
    // the first.
    if (map.contains(*def.libslic3r_key)) continue;
    auto it = map.find(def.key);
    if (it == map.end()) continue;
    // The whole entry is copied, not just its value, so the alias reports the same source and lock
    // level as the original.
    ResolvedValue copy = it->second;
    map.emplace(*def.libslic3r_key, std::move(copy));
  }
}

void apply_cross_scope_overrides(std::vector<ResolvedMap>& extruders,
                                 const std::vector<ResolvedMap>& filaments,
                                 const settings::SettingsSchema& catalog) {
  for (const auto& def : catalog.defs) {
    if (def.scope != SettingScope::Filament || !def.cross_scope_override_of) continue;
    const auto& target = *def.cross_scope_override_of;
    // Other bindings are passed over: the loop below pairs maps by position, which suits an
    // extruder target bound by slot.
    if (target.scope != SettingScope::Extruder || target.bind != record::CrossScopeBind::BySlot) {
      continue;
    }
    // Positions without a partner in the other list are left untouched.
    const std::size_t n = std::min(extruders.size(), filaments.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto it = filaments[i].find(def.key);
      // A library default is not a choice made for the filament, so it must not push out the
      // head's own value.
      if (it == filaments[i].end() || it->second.source == record::SourceLayer::LibslicrDefault) {
        continue;
      }
      ResolvedValue copy = it->second;
      // The copy is relabelled so readers can tell that the extruder value came from the filament.
      // Its lock level stays the filament's, and a linkage warning raised for the filament key is
      // not carried to the extruder key.
      copy.source = record::SourceLayer::FilamentCrossScopeOverride;
      copy.linkage_warning = false;
      extruders[i].insert_or_assign(target.key, std::move(copy));
    }
  }
}

// A plan exists when a valid head is chosen on a printer with more than one and some spool feeds
// it. With two heads, print_head 1 and spools on heads 0, 0, 1, the plan lists heads {0, 0, 1} and
// picks spool position 2.
std::optional<PrintHeadPlan> head_slot_map(const active_set::ActiveSet& set) {
  if (!set.print_head || *set.print_head >= set.extruder_count || set.extruder_count <= 1) {
    return std::nullopt;
  }
  const std::uint32_t head = *set.print_head;
  PrintHeadPlan plan;
  plan.print_head = head;
  std::optional<std::uint32_t> first_of_head;
  std::optional<std::uint32_t> first_with_filament;
  for (std::uint32_t i = 0; i < set.spools.size(); ++i) {
    const auto& spool = set.spools[i];
    // Recorded before the head test, because the list covers all spools and not just those of the
    // printing head.
    plan.heads.push_back(spool.head_idx);
    if (spool.head_idx != head) continue;
    if (!first_of_head) first_of_head = i;
    if (!first_with_filament && spool.filament_preset_id) first_with_filament = i;
  }
  if (!first_of_head) return std::nullopt;
  plan.has_filament = first_with_filament.has_value();
  // A spool with a filament preset beats an earlier one without. If positions 0 and 1 both feed
  // the head and only 1 has a preset, 1 is chosen; if neither has one, 0 is chosen and
  // has_filament is false.
  plan.spool = first_with_filament ? *first_with_filament : *first_of_head;
  return plan;
}

std::optional<double> get_f64(const ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return number(it->second.value);
}

std::optional<std::string> get_string(const ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.value.is_text()) return std::nullopt;
  return std::get<std::string>(it->second.value.v);
}

std::optional<std::int64_t> get_i64(const ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const auto& v = it->second.value;
  if (v.is_int()) return std::get<std::int64_t>(v.v);
  if (!v.is_float()) return std::nullopt;
  const double d = std::get<double>(v.v);
  // Must come before the range tests: comparisons with NaN are false, so it would fall through to
  // the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, one past the largest int64. Hence >= below: 2^63
  // itself no longer fits the cast. The negative, -2^63, is exactly the smallest int64, so
  // returning the minimum there loses nothing.
  constexpr double kMax = 9223372036854775807.0;
  if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Elements after the second are ignored, and one that is not a number among the first two rejects
// the pair: {1, 2.5, 9} gives (1.0, 2.5), {1, "x"} gives none.
std::optional<std::pair<double, double>> get_pair(const ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.value.is_list()) return std::nullopt;
  const auto& list = std::get<record::SettingValue::List>(it->second.value.v);
  if (list.size() < 2) return std::nullopt;
  auto a = number(list[0]);
  auto b = number(list[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::map<std::string, record::SettingValue> flatten_with_filament_colour(const ResolvedMap& map) {
  std::map<std::string, record::SettingValue> out;
  for (const auto& [k, v] : map) out.emplace(k, v.value);
  if (auto it = map.find("filament_color_hex"); it != map.end() && it->second.value.is_text()) {
    // Replaces a "filament_colour" entry copied by the loop, so the hex text wins when both keys
    // are present.
    out.insert_or_assign("filament_colour", it->second.value);
  }
  return out;
}

}  // namespace profile::resolve
