/*
 * Compares the nozzle that the process and filament presets name with the diameter of the head
 * they print through, and words the disagreements for people. Named nozzles are gathered first,
 * then the slots are walked in order and conflicts appended, the process before the filaments of
 * the same head. A setting that does not read as a positive diameter counts as naming no nozzle,
 * so it raises no conflict. The nozzle_sync functions turn the finished conflicts into an English
 * summary or a Russian line.
 */
#include "profile/resolve/nozzle_maps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace profile::resolve {
namespace {

// In mm. It absorbs rounding in typed diameters: 0.405 against 0.4 agrees, 0.6 against 0.4 does
// not.
constexpr double kTolerance = 0.01;

std::optional<double> positive_text(const std::string& text) {
  std::string t(base::trim_white_space(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be a number: " 0.6 " passes, while "0.6 mm" and "any" leave
  // characters unread. strtod also accepts "inf" and "nan", which the finite test turns away.
  if (end != t.c_str() + t.size() || !std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

// Points into the map, so the result must not outlive it or the entry.
const record::SettingValue* value_of(const resolve::ResolvedMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second.value;
}

}  // namespace

std::optional<double> nozzle_setting_number(const record::SettingValue& value) {
  if (value.is_text()) return positive_text(std::get<std::string>(value.v));
  if (value.is_float()) {
    const double d = std::get<double>(value.v);
    if (std::isfinite(d) && d > 0) return d;
    return std::nullopt;
  }
  if (value.is_int()) {
    const auto i = std::get<std::int64_t>(value.v);
    if (i > 0) return static_cast<double>(i);
  }
  return std::nullopt;
}

NozzleMaps nozzle_profile_maps(const active_set::ActiveSet& set,
                               const resolve::ResolvedConfig& config) {
  NozzleMaps maps;
  // The configuration can hold a process value even when the set has no process preset. Such a
  // value is ignored, since a conflict has to name a preset; the conflict code below relies on
  // this when it dereferences process_preset_id.
  if (set.process_preset_id) {
    if (const auto* v = value_of(config.process, "process_for_nozzle")) {
      maps.process_for_nozzle = nozzle_setting_number(*v);
    }
  }
  // Spools sit at the same positions in the set and in the configuration's per-spool lists.
  const std::size_t spool_positions =
      std::min({set.spools.size(), config.extruders.size(), config.filaments.size()});
  for (std::size_t i = 0; i < spool_positions; ++i) {
    if (const auto* v = value_of(config.filaments[i], "filament_for_nozzle")) {
      if (auto n = nozzle_setting_number(*v)) {
        // Keyed by the spool's own index, not its position in the list; the lookup further down
        // uses the same key.
        maps.filament_for_nozzle.emplace(set.spools[i].spool_idx, *n);
      }
    }
  }

  for (const auto& slot : set.slots) {
    if (!slot.extruder_preset_id) continue;
    // With a plan, the other heads are left out of head_nozzles as well as out of the conflicts.
    if (config.print_head_plan && slot.slot_idx != config.print_head_plan->print_head) continue;
    std::vector<std::size_t> spools;
    for (std::size_t i = 0; i < spool_positions; ++i) {
      if (set.spools[i].head_idx == slot.slot_idx) spools.push_back(i);
    }
    if (spools.empty()) continue;
    // The extruder maps are listed by spool, so the head's diameter is read through the first
    // spool that it feeds.
    const auto* diameter_value = value_of(config.extruders[spools.front()], "nozzle_diameter");
    if (!diameter_value) continue;
    const auto diameter = nozzle_setting_number(*diameter_value);
    if (!diameter) continue;
    maps.head_nozzles.emplace(slot.slot_idx, *diameter);

    // Tested anew for each judged head: a process made for 0.4 mm gives two conflicts when two
    // heads carry 0.6 mm.
    if (maps.process_for_nozzle && std::abs(*maps.process_for_nozzle - *diameter) > kTolerance) {
      maps.conflicts.push_back({*set.process_preset_id, *maps.process_for_nozzle, *diameter,
                                slot.slot_idx, NozzleConflictKind::Process});
    }
    // Starts empty for each head, so a preset on two spools of one head is reported once there,
    // yet again on another head that it does not fit.
    std::vector<record::Uuid> listed;
    for (std::size_t i : spools) {
      const auto& spool = set.spools[i];
      if (!spool.filament_preset_id) continue;
      auto wanted = maps.filament_for_nozzle.find(spool.spool_idx);
      if (wanted == maps.filament_for_nozzle.end()) continue;
      if (std::abs(wanted->second - *diameter) <= kTolerance) continue;
      if (std::find(listed.begin(), listed.end(), *spool.filament_preset_id) != listed.end()) {
        continue;
      }
      listed.push_back(*spool.filament_preset_id);
      maps.conflicts.push_back({*spool.filament_preset_id, wanted->second, *diameter, slot.slot_idx,
                                NozzleConflictKind::Filament});
    }
  }
  return maps;
}

}  // namespace profile::resolve

namespace profile::resolve::nozzle_sync {
namespace {

std::string_view kind_word(NozzleConflictKind kind) {
  switch (kind) {
    case NozzleConflictKind::Process: return "process";
    case NozzleConflictKind::Filament: return "filament";
    case NozzleConflictKind::Machine: return "machine";
    case NozzleConflictKind::Extruder: return "extruder";
  }
  return "process";
}

// Noun and verb are kept together because the Russian verb form follows the gender of the noun, as
// in "процесс сделан" but "машина сделана".
std::string_view kind_text_ru(NozzleConflictKind kind) {
  switch (kind) {
    case NozzleConflictKind::Process: return "процесс сделан";
    case NozzleConflictKind::Filament: return "материал сделан";
    case NozzleConflictKind::Machine: return "машина сделана";
    case NozzleConflictKind::Extruder: return "экструдер сделан";
  }
  return "процесс сделан";
}

std::string with_comma(double value) {
  std::string text = shortest_number(value);
  for (auto& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

}  // namespace

std::string shortest_number(double value) { return fmt::format("{}", value); }

// Meant for a non-empty list; the opening and closing words are written even when there are no
// conflicts.
std::string format_conflicts(const std::vector<NozzleConflict>& conflicts) {
  std::string out = "nozzle mismatch — ";
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    const auto& c = conflicts[i];
    if (i > 0) out += "; ";
    // Heads are counted from 1 in this text. Widening before the addition keeps the largest 32-bit
    // index from wrapping to 0.
    out += fmt::format("head {}: {} expects {} mm, extruder has {} mm",
                       static_cast<std::uint64_t>(c.head) + 1, kind_word(c.kind),
                       shortest_number(c.expected), shortest_number(c.measured));
  }
  out += "; pass allow_nozzle_mismatch to slice anyway";
  return out;
}

std::string conflict_text_ru(const NozzleConflict& c) {
  // The head keeps its zero-based index here, so the head called "head 1" in the English summary
  // is "T0".
  return fmt::format("T{}: {} под сопло {} мм, в экструдере головы {} мм", c.head,
                     kind_text_ru(c.kind), with_comma(c.expected), with_comma(c.measured));
}

}  // namespace profile::resolve::nozzle_sync
