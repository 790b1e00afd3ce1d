/*
 * Works out which printer head each nozzle of a G-code footer belongs to, weighs footer and
 * extruder presets against the tools the printer reports, and words the differences.
 * active_set_nozzles or stored_set_nozzles gives the mapping and printer_extruder_fields the
 * extruders; nozzle_mismatch_text takes both and returns lines, which nozzle_refusal_text joins
 * into one message. No lines means no refusal. Nothing is kept between calls, and a value that is
 * not known, such as a tool without a diameter, is passed over and not reported.
 */
#include "profile/resolve/print_nozzles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "profile/resolve/nozzle_maps.hpp"

namespace profile::resolve {
namespace {

// In millimetres: 0.405 against 0.4 passes, 0.42 does not.
constexpr double kNozzleTolerance = 0.01;

// "t<decimal>" (a leading plus and zeros allowed): the head a tool key serves.
std::optional<std::uint32_t> head_of(const std::string& key) {
  if (key.size() < 2 || key[0] != 't') return std::nullopt;
  std::string_view digits(key);
  digits.remove_prefix(1);
  // from_chars takes no leading plus, so it is dropped here; "t+" then has no digits left and is
  // refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t head = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), head);
  // Both checks are needed: the error code catches a number too large for 32 bits or a minus sign,
  // the end pointer catches a tail as in "t1a".
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return head;
}

// The first tool that serves the head wins, and "t1" and "t01" are the same head. A key that
// cannot be read equals no head. The pointer is into the caller's vector and lives as long as it
// does.
const requests::PrinterTool* tool_for(const std::vector<requests::PrinterTool>& tools,
                                      std::uint32_t head) {
  for (const auto& tool : tools) {
    if (head_of(tool.key) == head) return &tool;
  }
  return nullptr;
}

}  // namespace

std::string millimetres_text(double value) {
  std::string text = fmt::format("{}", value);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

std::vector<std::string> nozzle_mismatch_text(const std::vector<requests::PrinterTool>& tools,
                                              const std::vector<HeadExtruder>& extruders,
                                              const std::vector<double>& footer,
                                              const FooterHeads& heads) {
  std::vector<std::string> lines;
  std::vector<double> diameters;
  for (const auto& tool : tools) {
    if (tool.diameter_mm) diameters.push_back(*tool.diameter_mm);
  }
  FooterHeads::Kind kind = heads.kind;
  if (kind == FooterHeads::Kind::Identity) {
    // Position i can stand for head i only when there are as many nozzles as tools and each index
    // has its tool. Tools t0 and t2 with two nozzles fail at index 1 and fall back to any nozzle.
    if (footer.size() != tools.size()) kind = FooterHeads::Kind::AnyNozzle;
    for (std::uint32_t i = 0; kind == FooterHeads::Kind::Identity && i < footer.size(); ++i) {
      if (!tool_for(tools, i)) kind = FooterHeads::Kind::AnyNozzle;
    }
  } else if (kind == FooterHeads::Kind::PerSpool && footer.size() != heads.spools.size()) {
    // The loop below indexes the spools by footer position, which needs equal counts.
    kind = FooterHeads::Kind::AnyNozzle;
  }
  auto any_nozzle = [&](double x) {
    // With no diameter reported there is nothing to compare, so no line is written.
    if (diameters.empty()) return;
    for (double d : diameters) {
      if (std::fabs(x - d) <= kNozzleTolerance) return;
    }
    std::string listed;
    for (double d : diameters) listed += (listed.empty() ? "" : " / ") + millimetres_text(d);
    lines.push_back("G-code нарезан под сопло " + millimetres_text(x) + " мм, на принтере стоят " +
                    listed + " мм");
  };
  // Heads whose footer nozzle was already weighed against the tool: their extruder is not.
  std::vector<std::uint32_t> checked;
  for (std::uint32_t i = 0; i < footer.size(); ++i) {
    const double x = footer[i];
    if (kind == FooterHeads::Kind::AnyNozzle) {
      any_nozzle(x);
      continue;
    }
    std::uint32_t head = i;
    if (kind == FooterHeads::Kind::PerSpool) {
      // Skipped whatever its nozzle is, and its head is not marked as checked.
      if (!heads.spools[i].counts) continue;
      head = heads.spools[i].head;
    }
    const auto* tool = tool_for(tools, head);
    // Only a per-spool mapping gets here, as Identity was kept only with a tool for each position.
    if (!tool) {
      any_nozzle(x);
      continue;
    }
    if (!tool->diameter_mm) continue;
    // Marked before the comparison, so a head that fails here is not reported a second time
    // through its extruder.
    checked.push_back(head);
    if (std::fabs(x - *tool->diameter_mm) <= kNozzleTolerance) continue;
    std::string line = "T" + std::to_string(head) + ": G-code нарезан под сопло " +
                       millimetres_text(x) + " мм, на принтере " +
                       millimetres_text(*tool->diameter_mm) + " мм";
    // Two spools on one head with the same wrong nozzle give the same text, which is listed once.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  for (const auto& extruder : extruders) {
    if (extruder.head < 0) continue;
    const auto head = static_cast<std::uint32_t>(extruder.head);
    const auto* tool = tool_for(tools, head);
    if (!tool) continue;
    const bool weighed = std::find(checked.begin(), checked.end(), head) != checked.end();
    if (extruder.nozzle && tool->diameter_mm && !weighed &&
        std::fabs(*extruder.nozzle - *tool->diameter_mm) > kNozzleTolerance) {
      lines.push_back("T" + std::to_string(head) + ": экструдер под " +
                      millimetres_text(*extruder.nozzle) + " мм, на принтере сопло " +
                      millimetres_text(*tool->diameter_mm) + " мм");
    }
    // Checked even for a head already weighed by its footer, since the footer says nothing of the
    // material. A tool without a material is not brass.
    if (extruder.abrasive && tool->material == std::optional<std::string>("brass")) {
      lines.push_back("T" + std::to_string(head) + ": абразивный материал на латунном сопле");
    }
  }
  return lines;
}

FooterHeads active_set_nozzles(const active_set::ActiveSet& set) {
  const auto plan = head_slot_map(set);
  FooterHeads heads;
  heads.kind = FooterHeads::Kind::PerSpool;
  bool any = false;
  for (const auto& spool : set.spools) {
    const bool counts =
        spool.filament_preset_id.has_value() && (!plan || spool.head_idx == plan->print_head);
    any = any || counts;
    // Spools that do not count are kept too, so that index i stays spool i.
    heads.spools.push_back({counts, spool.head_idx});
  }
  return any ? heads : FooterHeads::any_nozzle();
}

std::vector<HeadExtruder> printer_extruder_fields(const active_set::ActiveSet& set,
                                                  const ResolvedConfig& config) {
  const auto plan = head_slot_map(set);
  std::vector<HeadExtruder> out;
  for (const auto& slot : set.slots) {
    if (!slot.extruder_preset_id) continue;
    if (plan && slot.slot_idx != plan->print_head) continue;
    // Spool positions: the configuration keeps one filament and one extruder map per spool.
    std::vector<std::size_t> fed;
    for (std::size_t i = 0; i < set.spools.size(); ++i) {
      if (set.spools[i].head_idx == slot.slot_idx && set.spools[i].filament_preset_id) {
        fed.push_back(i);
      }
    }
    if (fed.empty()) continue;
    HeadExtruder entry;
    entry.head = static_cast<std::int32_t>(slot.slot_idx);
    for (std::size_t i : fed) {
      if (i >= config.filaments.size()) continue;
      auto it = config.filaments[i].find("filament_abrasive");
      // One abrasive spool is enough to mark the head; a missing key or a value other than true
      // does not.
      if (it != config.filaments[i].end() && it->second.value == record::SettingValue(true)) {
        entry.abrasive = true;
      }
    }
    // The spools of one head share its nozzle, so the first one's extruder map stands for all. If
    // it has no nozzle_diameter, the entry stays without a nozzle and can still report abrasion.
    if (fed.front() < config.extruders.size()) {
      const auto& extruder = config.extruders[fed.front()];
      if (auto it = extruder.find("nozzle_diameter"); it != extruder.end()) {
        entry.nozzle = nozzle_setting_number(it->second.value);
      }
    }
    out.push_back(entry);
  }
  return out;
}

std::optional<std::string> nozzle_refusal_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string message = "Печать не отправлена — сопло не совпадает с принтером: ";
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "; " : "") + lines[i];
  return message;
}

FooterHeads stored_set_nozzles(const active_set::ActiveSet& set) {
  // Two heads with three spools cannot be paired by position, so they match any nozzle.
  return set.extruder_count == set.spools.size() ? FooterHeads::identity()
                                                 : FooterHeads::any_nozzle();
}

}  // namespace profile::resolve
