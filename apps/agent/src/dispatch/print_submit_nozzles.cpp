/*
 * Decides whether a print may go to a printer by comparing the nozzle diameters of its G-code
 * footer with the tool heads the printer reports. check_nozzles_before_print finds the printer's
 * row, reads the heads under a time limit and passes them to nozzle_mismatch_text, whose lines
 * become the refusal. An empty optional lets the print through and a string refuses it. Failures
 * of the agent's own data let it through or loosen the comparison, while a printer that fails to
 * answer stops it.
 */
#include "dispatch/print_submit_nozzles.hpp"

#include <charconv>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/db.hpp"
#include "core/printers_db.hpp"
#include "dispatch/print_job.hpp"
#include "dispatch/printer_records.hpp"
#include "printer/controller.hpp"
#include "printer/toolheads.hpp"
#include "profile/active_set.hpp"
#include "profile/store.hpp"

namespace dispatch {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Millimetres. Against a 0.4 nozzle a footer of 0.405 passes and 0.42 does not.
constexpr double kTolerance = 0.01;
constexpr int kToolheadLimitSeconds = 3;

// "t<decimal>" (a leading plus and zeros allowed): the head a tool key serves.
std::optional<std::uint32_t> head_of(const std::string& key) {
  // The shortest key is t and one digit. The number is compared later and not the text, so "t01"
  // and "t1" both mean head 1.
  if (key.size() < 2 || key[0] != 't') return std::nullopt;
  std::string_view digits(key);
  digits.remove_prefix(1);
  // from_chars accepts no plus sign, so it is taken off first; a lone "t+" then has no digits left
  // and is no head.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t head = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), head);
  // Refuses numbers too large for 32 bits and keys with something after the digits, such as "t1a".
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return head;
}

const requests::PrinterTool* tool_for(const std::vector<requests::PrinterTool>& tools,
                                      std::uint32_t head) {
  for (const auto& tool : tools) {
    if (head_of(tool.key) == head) return &tool;
  }
  return nullptr;
}

// With both members empty the read succeeded but the printer had no tool heads to report, which
// the caller treats as a pass.
struct ToolheadsOutcome {
  std::optional<printer::PrinterToolheads> toolheads;
  std::optional<std::string> error;
};

// Catches the failure and returns it as a value because the || it is raced with waits for the
// first success. An exception here would leave the race to the timer and be reported as a timeout.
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

std::vector<std::string> nozzle_mismatch_text(const std::vector<requests::PrinterTool>& tools,
                                              const std::vector<double>& footer, bool identity) {
  std::vector<std::string> lines;
  if (footer.empty()) return lines;
  std::vector<double> diameters;
  for (const auto& tool : tools) {
    if (tool.diameter_mm) diameters.push_back(*tool.diameter_mm);
  }
  // Matching by position needs as many footer entries as tools and a tool for each head from 0 up.
  // Two tools t0 and t2 leave head 1 missing, so every entry is then matched against any nozzle.
  if (identity && footer.size() == tools.size()) {
    for (std::uint32_t i = 0; i < footer.size(); ++i) {
      if (!tool_for(tools, i)) identity = false;
    }
  } else {
    identity = false;
  }
  auto any_nozzle = [&](double x) {
    // Without a single known diameter there is nothing to contradict the footer, so it passes.
    if (diameters.empty()) return;
    for (double d : diameters) {
      if (std::fabs(x - d) <= kTolerance) return;
    }
    std::string listed;
    for (double d : diameters) listed += (listed.empty() ? "" : " / ") + millimetres_text(d);
    lines.push_back("G-code нарезан под сопло " + millimetres_text(x) + " мм, на принтере стоят " +
                    listed + " мм");
  };
  for (std::uint32_t i = 0; i < footer.size(); ++i) {
    const double x = footer[i];
    const auto* tool = identity ? tool_for(tools, i) : nullptr;
    if (!tool) {
      any_nozzle(x);
      continue;
    }
    // A head that reports no diameter cannot be a mismatch.
    if (!tool->diameter_mm || std::fabs(x - *tool->diameter_mm) <= kTolerance) continue;
    std::string line = "T" + std::to_string(i) + ": G-code нарезан под сопло " +
                       millimetres_text(x) + " мм, на принтере " +
                       millimetres_text(*tool->diameter_mm) + " мм";
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return lines;
}

// Parameters are taken by value because the coroutine outlives the call expression and uses them
// after it suspends.
asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer) {
  std::optional<printers_db::PrinterRow> row;
  try {
    // The database lock lives only in this block, so it is not held while the coroutine waits for
    // the printer.
    auto conn = state->db->lock();
    for (auto& printer : printers_db::list_printers(*conn)) {
      if (printer.id == printer_id) row = std::move(printer);
    }
  } catch (const std::exception& e) {
    base::log::warn("printer rows unreadable, nozzle check skipped",
                    {{"e", base::chain_text(e)}, {"printer_id", printer_id}});
    co_return std::nullopt;
  }
  // An unknown id and a printer outside the VPN rule are both let through without a request.
  if (!row || !is_vpn_printer(row->kind, row->address)) co_return std::nullopt;

  ToolheadsOutcome read;
  try {
    auto adapter = state->printer_controller->adapter(printer_id);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(kToolheadLimitSeconds));
    // Whichever finishes first cancels the other; index 1 means the timer won.
    auto raced = co_await (read_outcome(adapter) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return "Принтер или вход не ответили за " + std::to_string(kToolheadLimitSeconds) +
          " с — сопла не проверены, печать не отправлена";
    }
    read = std::move(std::get<0>(raced));
  } catch (const std::exception& e) {
    read.error = outer_message(e);
  }
  if (read.error) {
    // The refusal is recognised by the start of the error text, so this depends on how
    // read_toolheads words it. Other wording falls through to the general message below.
    if (read.error->starts_with("toolheads: 401 ") || read.error->starts_with("toolheads: 403 ")) {
      co_return std::string("Печать не отправлена — нет доступа к соплам принтера (401/403)");
    }
    co_return "Не удалось узнать сопла принтера: " + *read.error;
  }
  if (!read.toolheads) co_return std::nullopt;

  // Without a preset selection the stored active set says whether footer position i is head i.
  bool identity = false;
  if (state->presets) {
    auto set = profile::active_set::load_locked(*state->presets);
    if (set) {
      // Position i can stand for head i only when there are as many spools as extruders.
      identity = set->extruder_count == set->spools.size();
    } else {
      base::log::warn("active set unreadable, footer matched by any nozzle",
                      {{"e", set.error().text()}});
    }
  }
  auto lines = nozzle_mismatch_text(read.toolheads->record.tools, footer, identity);
  if (lines.empty()) co_return std::nullopt;
  std::string message = "Печать не отправлена — сопло не совпадает с принтером: ";
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "; " : "") + lines[i];
  co_return message;
}

}  // namespace dispatch
