#include "dispatch/printers/nozzle_reconcile.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "printer/controller.hpp"
#include "printer/toolheads.hpp"
#include "profile/active_set/units.hpp"
#include "profile/store/store.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers {
namespace {

namespace asio = boost::asio;
using profile::store::NozzleSyncOutcome;

constexpr base::log::Logger kLog("dispatch");

void send(base::Broadcast<core::PresetEvent>& tx, profile::store::PresetEvent event) {
  // No window listening is not an error.
  tx.send(core::PresetEvent{record::to_value(event)});
}

}  // namespace

void publish_nozzle_sync_events(profile::store::PresetStore& store,
                                base::Broadcast<core::PresetEvent>& preset_tx,
                                const std::string& printer_id,
                                const std::vector<NozzleSyncOutcome>& outcomes) {
  if (outcomes.empty()) return;
  auto set = profile::active_set::load(*store.connection());
  for (const auto& o : outcomes) {
    if (o.result != profile::store::SyncResult::Switched) continue;
    profile::store::SlotBindingChanged changed;
    changed.slot_idx = o.slot_idx;
    changed.extruder_preset_id = o.extruder_preset_id;
    if (set) {
      if (const auto* slot = set->slot(o.slot_idx))
        changed.filament_preset_id = slot->filament_preset_id;
    }
    send(preset_tx, {changed});
  }
  send(preset_tx, {profile::store::NozzleSynced{printer_id, outcomes}});
}

asio::awaitable<void> reconcile_extruders_after_connect(std::shared_ptr<core::AgentState> state,
                                                        std::string printer_id) {
  auto controller = state->printer_controller;
  auto store = state->presets;
  std::optional<printer::PrinterToolheads> toolheads;
  try {
    auto adapter = controller->adapter(printer_id);
    toolheads = co_await printer::read_toolheads(adapter);
  } catch (const std::exception& e) {
    kLog.warn("сопла принтера не прочитаны",
              {{"printer_id", printer_id}, {"error", base::chain_text(e)}});
    co_return;
  }
  if (!toolheads) co_return;  // no usable control service
  auto work = [store, heads = toolheads->record] {
    return store->sync_nozzles_with_printer(heads);
  };
  std::expected<std::vector<NozzleSyncOutcome>, profile::ProfileError> outcomes =
      co_await base::run_blocking(*state->runtime, work);
  if (!outcomes) {
    kLog.warn("сверка экструдеров с соплами не прошла",
              {{"printer_id", printer_id}, {"error", outcomes.error().text()}});
    co_return;
  }
  publish_nozzle_sync_events(*store, state->events.preset, printer_id, *outcomes);
}

void start_nozzle_reconciliation(std::shared_ptr<core::AgentState> state, std::string printer_id) {
  // The context is read before the state is handed over: the order in which a call's arguments
  // are evaluated is unspecified, so the move could come first.
  asio::io_context& io = state->runtime->io();
  base::spawn(asio::make_strand(io),
              reconcile_extruders_after_connect(std::move(state), std::move(printer_id)),
              base::panic::detached("nozzle reconciliation"));
}

}  // namespace dispatch::printers
