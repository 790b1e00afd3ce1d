#pragma once
// After one of the maker's printers connects, its mounted nozzles are read from the printer's
// control service and the active set's extruder presets are brought in line with them; the
// windows learn the new bindings through preset events. Runs detached: the connect call never
// waits for it, and its failures are only logged.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "core/events.hpp"
#include "profile/store/records.hpp"

namespace core {
struct AgentState;
}
namespace profile::store {
class PresetStore;
}

namespace dispatch::printers {

// Starts the reconciliation of one printer on the state's runtime and returns at once.
void start_nozzle_reconciliation(std::shared_ptr<core::AgentState> state, std::string printer_id);

// The task itself, for tests that await it.
boost::asio::awaitable<void> reconcile_extruders_after_connect(
    std::shared_ptr<core::AgentState> state, std::string printer_id);

// One SlotBindingChanged per slot whose binding changed (with the slot's filament as the active
// set holds it), then one NozzleSynced with every outcome; nothing for an empty list.
void publish_nozzle_sync_events(profile::store::PresetStore& store,
                                base::Broadcast<core::PresetEvent>& preset_tx,
                                const std::string& printer_id,
                                const std::vector<profile::store::NozzleSyncOutcome>& outcomes);

}  // namespace dispatch::printers
