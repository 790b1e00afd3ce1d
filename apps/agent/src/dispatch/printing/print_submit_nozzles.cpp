#include "dispatch/printing/print_submit_nozzles.hpp"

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
#include "profile/resolve/print_nozzles.hpp"
#include "profile/store/store.hpp"

namespace dispatch::printing {

using ::print_jobs::outer_message;
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kToolheadLimitSeconds = 3;

struct ToolheadsOutcome {
  std::optional<printer::PrinterToolheads> toolheads;
  std::optional<std::string> error;
};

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

namespace {

// What the check weighs beside the tools: the resolution's own findings, how the footer maps onto
// heads and the head extruders; or the refusal of a selection that does not resolve.
struct SelectionWeights {
  std::vector<std::string> lines;
  profile::resolve::FooterHeads heads;
  std::vector<profile::resolve::HeadExtruder> extruders;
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
    out.heads = profile::resolve::active_set_nozzles(resolved->set);
    out.extruders = profile::resolve::printer_extruder_fields(resolved->set, resolved->config);
    return out;
  }
  auto set = profile::active_set::load(*store->connection());
  if (set) {
    out.heads = profile::resolve::stored_set_nozzles(*set);
  } else {
    base::log::warn("active set unreadable, footer matched by any nozzle",
                    {{"e", set.error().text()}});
  }
  return out;
}

// The printer's row, read on the blocking pool: none when it is not registered, an error text
// when agent.db cannot be read.
struct RowOutcome {
  std::optional<printers_db::PrinterRow> row;
  std::optional<std::string> error;
};

}  // namespace

asio::awaitable<std::optional<std::string>> check_nozzles_before_print(
    std::shared_ptr<core::AgentState> state, std::string printer_id, std::vector<double> footer,
    std::optional<profile::store::SlicePresetOverride> presets,
    std::optional<printer::moonraker::MoonrakerAdapter> adapter) {
  auto find_row = [db = state->db, printer_id] {
    RowOutcome out;
    try {
      auto conn = db->lock();
      out.row = printers_db::find_by_id(*conn, printer_id);
    } catch (const std::exception& e) {
      out.error = base::chain_text(e);
    }
    return out;
  };
  RowOutcome found = co_await base::run_blocking(*state->runtime, find_row);
  if (found.error) {
    base::log::warn("printer rows unreadable, nozzle check skipped",
                    {{"e", *found.error}, {"printer_id", printer_id}});
    co_return std::nullopt;
  }
  const auto& row = found.row;
  if (!row || !is_vpn_printer(row->kind, row->address)) co_return std::nullopt;

  ToolheadsOutcome read;
  try {
    if (!adapter) adapter = state->printer_controller->adapter(printer_id);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(kToolheadLimitSeconds));
    auto raced = co_await (read_outcome(*adapter) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return "Принтер или вход не ответили за " + std::to_string(kToolheadLimitSeconds) +
          " с — сопла не проверены, печать не отправлена";
    }
    read = std::move(std::get<0>(raced));
  } catch (const std::exception& e) {
    read.error = outer_message(e);
  }
  if (read.error) {
    if (read.error->starts_with("toolheads: 401 ") || read.error->starts_with("toolheads: 403 ")) {
      co_return std::string("Печать не отправлена — нет доступа к соплам принтера (401/403)");
    }
    co_return "Не удалось узнать сопла принтера: " + *read.error;
  }
  if (!read.toolheads) co_return std::nullopt;

  // Store reads and the resolution go to the blocking pool.
  auto work = [store = state->presets, printer_id, presets] {
    return weigh_selection(store.get(), printer_id, presets);
  };
  SelectionWeights weights = co_await base::run_blocking(*state->runtime, work);
  if (weights.refusal) co_return std::move(weights.refusal);
  auto lines = std::move(weights.lines);
  for (auto& line : profile::resolve::nozzle_mismatch_text(
           read.toolheads->record.tools, weights.extruders, footer, weights.heads)) {
    lines.push_back(std::move(line));
  }
  co_return profile::resolve::nozzle_refusal_text(lines);
}

}  // namespace dispatch::printing
