/*
 * Decides whether a print may go to a printer, answering with nothing to let it pass or with the
 * text of the refusal. check_nozzles_before_print finds the printer's row, reads its tool heads
 * under a time limit, then has weigh_selection turn the presets or the stored active set into a
 * footer mapping and per-head extruder data on the blocking pool. nozzle_mismatch_text compares
 * these and the footer with the reported tools. A failed tool-head read or an unresolvable
 * selection refuses the print, while unreadable printer rows let it through.
 */
#include "dispatch/printing/print_submit_nozzles.hpp"

#include <charconv>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/db.hpp"
#include "core/printers_db.hpp"
#include "dispatch/printer_records.hpp"
#include "print_jobs/events.hpp"
#include "printer/controller.hpp"
#include "printer/toolheads.hpp"
#include "profile/active_set/units.hpp"
#include "profile/store/store.hpp"

namespace dispatch::printing {

using ::print_jobs::outer_message;
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// In millimetres: 0.4 against 0.405 passes, 0.4 against 0.6 does not.
constexpr double kTolerance = 0.01;
constexpr int kToolheadLimitSeconds = 3;

// "t<decimal>" (a leading plus and zeros allowed): the head a tool key serves.
std::optional<std::uint32_t> head_of(const std::string& key) {
  // "t0" gives 0 and "t+01" gives 1, while "t", "t+", "t-1", "t1a" and a number above 32 bits give
  // nothing.
  if (key.size() < 2 || key[0] != 't') return std::nullopt;
  std::string_view digits(key);
  digits.remove_prefix(1);
  // from_chars accepts no plus sign, so one is taken off here; a second one fails the parse.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t head = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), head);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return head;
}

// The pointer goes into the caller's vector and holds only while that vector is unchanged. If "t1"
// and "t01" are both present, the first in order wins.
const requests::PrinterTool* tool_for(const std::vector<requests::PrinterTool>& tools,
                                      std::uint32_t head) {
  for (const auto& tool : tools) {
    if (head_of(tool.key) == head) return &tool;
  }
  return nullptr;
}

struct ToolheadsOutcome {
  std::optional<printer::PrinterToolheads> toolheads;
  std::optional<std::string> error;
};

// A failure has to come back as a value: the || race waits for a success, so a thrown error would
// leave it waiting for the timer and be reported as a timeout.
asio::awaitable<ToolheadsOutcome> read_outcome(printer::moonraker::MoonrakerAdapter adapter) {
  ToolheadsOutcome out;
  try {
    out.toolheads = co_await printer::read_toolheads(adapter);
  } catch (const std::exception& e) {
    out.error = outer_message(e);
  }
  co_return out;
}

}  // namespace

std::string millimetres_text(double value) {
  std::string text = fmt::format("{}", value);
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

// The footer pass runs first because it fills the list of heads whose extruder nozzle the second
// pass then leaves alone. An empty result means that no mismatch was found.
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
    // Identity takes footer entry i as head i, so it needs equal counts and a tool for each index.
    // Tools t0 and t2 with two footer entries fall back, as there is no head 1.
    if (footer.size() != tools.size()) kind = FooterHeads::Kind::AnyNozzle;
    for (std::uint32_t i = 0; kind == FooterHeads::Kind::Identity && i < footer.size(); ++i) {
      if (!tool_for(tools, i)) kind = FooterHeads::Kind::AnyNozzle;
    }
  } else if (kind == FooterHeads::Kind::PerSpool && footer.size() != heads.spools.size()) {
    // The equal sizes also keep heads.spools[i] in range in the loop below.
    kind = FooterHeads::Kind::AnyNozzle;
  }
  auto any_nozzle = [&](double x) {
    if (diameters.empty()) return;
    for (double d : diameters) {
      if (std::fabs(x - d) <= kTolerance) return;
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
      // The footer nozzle of a spool that takes no part in the print is ignored, whatever its
      // value.
      if (!heads.spools[i].counts) continue;
      head = heads.spools[i].head;
    }
    const auto* tool = tool_for(tools, head);
    if (!tool) {
      any_nozzle(x);
      continue;
    }
    if (!tool->diameter_mm) continue;
    // Recorded before the comparison, so a head that mismatches is reported here and not a second
    // time for its extruder.
    checked.push_back(head);
    if (std::fabs(x - *tool->diameter_mm) <= kTolerance) continue;
    std::string line = "T" + std::to_string(head) + ": G-code нарезан под сопло " +
                       millimetres_text(x) + " мм, на принтере " +
                       millimetres_text(*tool->diameter_mm) + " мм";
    // Two spools on head 0, both 0.6 against a 0.4 tool, build the same text and give one line.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  for (const auto& extruder : extruders) {
    // The cast below would turn a negative head into a huge number.
    if (extruder.head < 0) continue;
    const auto head = static_cast<std::uint32_t>(extruder.head);
    const auto* tool = tool_for(tools, head);
    if (!tool) continue;
    const bool weighed = std::find(checked.begin(), checked.end(), head) != checked.end();
    if (extruder.nozzle && tool->diameter_mm && !weighed &&
        std::fabs(*extruder.nozzle - *tool->diameter_mm) > kTolerance) {
      lines.push_back("T" + std::to_string(head) + ": экструдер под " +
                      millimetres_text(*extruder.nozzle) + " мм, на принтере сопло " +
                      millimetres_text(*tool->diameter_mm) + " мм");
    }
    // Applies even to a head already weighed; a tool that reports no material is not taken for
    // brass.
    if (extruder.abrasive && tool->material == std::optional<std::string>("brass")) {
      lines.push_back("T" + std::to_string(head) + ": абразивный материал на латунном сопле");
    }
  }
  return lines;
}

FooterHeads active_set_nozzles(const profile::active_set::ActiveSet& set) {
  const auto plan = profile::resolve::head_slot_map(set);
  FooterHeads heads;
  heads.kind = FooterHeads::Kind::PerSpool;
  bool any = false;
  for (const auto& spool : set.spools) {
    // With a plan, only spools on its print head count; without one, every spool that has a
    // filament preset does.
    const bool counts =
        spool.filament_preset_id.has_value() && (!plan || spool.head_idx == plan->print_head);
    any = any || counts;
    // Spools that do not count are still added, so that positions line up with the footer entries.
    heads.spools.push_back({counts, spool.head_idx});
  }
  // If no spool counts, the per-spool mapping would skip every footer entry and find no mismatch
  // at all.
  return any ? heads : FooterHeads::any_nozzle();
}

std::vector<HeadExtruder> printer_extruder_fields(const profile::active_set::ActiveSet& set,
                                                  const profile::resolve::ResolvedConfig& config) {
  const auto plan = profile::resolve::head_slot_map(set);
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
      if (it != config.filaments[i].end() && it->second.value == record::SettingValue(true)) {
        // One abrasive spool is enough to mark the head, even if the others feeding it are not
        // abrasive.
        entry.abrasive = true;
      }
    }
    // The first spool feeding the head supplies the extruder values; if its map has no
    // nozzle_diameter, the nozzle stays unset and is not weighed.
    if (fed.front() < config.extruders.size()) {
      const auto& extruder = config.extruders[fed.front()];
      if (auto it = extruder.find("nozzle_diameter"); it != extruder.end()) {
        entry.nozzle = profile::resolve::nozzle_setting_number(it->second.value);
      }
    }
    out.push_back(entry);
  }
  return out;
}

namespace {

// What the check weighs beside the tools: the resolution's own findings, how the footer maps onto
// heads and the head extruders; or the refusal of a selection that does not resolve.
struct SelectionWeights {
  std::vector<std::string> lines;
  FooterHeads heads;
  std::vector<HeadExtruder> extruders;
  std::optional<std::string> refusal;
};

SelectionWeights weigh_selection(
    profile::store::PresetStore* store, const std::string& printer_id,
    const std::optional<profile::store::SlicePresetOverride>& presets) {
  SelectionWeights out;
  if (!store) return out;
  if (presets) {
    auto resolved = store->resolve_slice_config_for_print(printer_id, *presets);
    if (!resolved) {
      out.refusal = "Набор пресетов не разрешается — проверьте пресеты, печать не отправлена: " +
                    resolved.error().text();
      return out;
    }
    for (const auto& conflict : resolved->nozzles.conflicts) {
      out.lines.push_back(profile::resolve::nozzle_sync::conflict_text_ru(conflict));
    }
    out.heads = active_set_nozzles(resolved->set);
    out.extruders = printer_extruder_fields(resolved->set, resolved->config);
    return out;
  }
  // Without a selection only the mapping is taken from the stored set. The extruders stay empty,
  // so neither an extruder nozzle nor an abrasive filament can refuse the print, and an unreadable
  // set is merely logged.
  auto set = profile::active_set::load(*store->connection());
  if (set) {
    if (set->extruder_count == set->spools.size()) out.heads = FooterHeads::identity();
  } else {
    base::log::warn("active set unreadable, footer matched by any nozzle",
                    {{"e", set.error().text()}});
  }
  return out;
}

}  // namespace

asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer,
    std::optional<profile::store::SlicePresetOverride> presets) {
  std::optional<printers_db::PrinterRow> row;
  try {
    // The connection guard ends with the try block, before the first co_await.
    auto conn = state->db->lock();
    for (auto& printer : printers_db::list_printers(*conn)) {
      if (printer.id == printer_id) row = std::move(printer);
    }
  } catch (const std::exception& e) {
    base::log::warn("printer rows unreadable, nozzle check skipped",
                    {{"e", base::chain_text(e)}, {"printer_id", printer_id}});
    co_return std::nullopt;
  }
  if (!row || !is_vpn_printer(row->kind, row->address)) co_return std::nullopt;

  ToolheadsOutcome read;
  try {
    auto adapter = state->printer_controller->adapter(printer_id);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(kToolheadLimitSeconds));
    // The first to finish cancels the other; index 1 means that the timer won.
    auto raced = co_await (read_outcome(adapter) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return "Принтер или вход не ответили за " + std::to_string(kToolheadLimitSeconds) +
          " с — сопла не проверены, печать не отправлена";
    }
    read = std::move(std::get<0>(raced));
  } catch (const std::exception& e) {
    // Catches a failing adapter lookup as well, so it is answered like a failed read.
    read.error = outer_message(e);
  }
  if (read.error) {
    // Access refusals are recognised by the start of the error text, so a change in that wording
    // would send them to the general message below.
    if (read.error->starts_with("toolheads: 401 ") || read.error->starts_with("toolheads: 403 ")) {
      co_return std::string("Печать не отправлена — нет доступа к соплам принтера (401/403)");
    }
    co_return "Не удалось узнать сопла принтера: " + *read.error;
  }
  if (!read.toolheads) co_return std::nullopt;

  // Store reads and the resolution go to the blocking pool.
  auto work = [store = state->presets, printer_id, presets] {
    // Runs on a pool thread with its own copies of the printer id and presets; a null store yields
    // default weights, leaving just the footer and the tools to compare.
    return weigh_selection(store.get(), printer_id, presets);
  };
  SelectionWeights weights = co_await base::run_blocking(*state->runtime, work);
  if (weights.refusal) co_return std::move(weights.refusal);
  auto lines = std::move(weights.lines);
  for (auto& line : nozzle_mismatch_text(read.toolheads->record.tools, weights.extruders, footer,
                                         weights.heads)) {
    lines.push_back(std::move(line));
  }
  if (lines.empty()) co_return std::nullopt;
  std::string message = "Печать не отправлена — сопло не совпадает с принтером: ";
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "; " : "") + lines[i];
  co_return message;
}

}  // namespace dispatch::printing
