/*
 * Moves the opened parts into one shared agent state and then builds the remaining services on top
 * of it. The state comes first because its event senders are handed to the services as they are
 * made. Later steps read from the state rather than from the parts, whose pointers have been moved
 * out by then.
 */
#include "main/state_builder.hpp"

#include "assistant/hub.hpp"
#include "base/runtime.hpp"
#include "core/adaptive_rules.hpp"
#include "core/job_tracker.hpp"
#include "http/client.hpp"
#include "identity/service.hpp"
#include "main/printer_identity.hpp"
#include "nimbusway/catalog_client.hpp"
#include "nimbusway/client.hpp"
#include "printer/controller.hpp"
#include "profile/bundle/context.hpp"
#include "slicing/runner.hpp"
#include "slicing/service.hpp"

namespace startup {

std::shared_ptr<core::AgentState> build_state(StateParts parts) {
  base::Runtime& runtime = *parts.runtime;
  // The paths are copied, not moved, because the outbox and assistant folders are read from the
  // same parts right after.
  auto state = std::make_shared<core::AgentState>(core::AgentState{
      .agent_version = std::move(parts.agent_version),
      .paths = parts.paths,
      .outbox_dir = parts.paths.outbox,
      .assistant_dir = parts.paths.assistant,
      .prefs = std::move(parts.prefs),
      .keystore = std::move(parts.keystore),
      .log_captures = std::move(parts.log_captures),
  });
  state->db = std::move(parts.db);
  state->preset_db = std::move(parts.preset_db);
  state->presets = std::move(parts.presets);
  state->runtime = &runtime;
  // The sender has to be set before the next line moves the identity pointer away.
  parts.identity->with_events(state->events.identity);
  state->identity = std::move(parts.identity);
  state->nimbusway = std::move(parts.nimbusway);
  // Needs the client already stored in the state, so it follows that assignment.
  state->catalog = std::make_shared<nimbusway::CatalogClient>(state->nimbusway);
  state->assistant_hub = std::make_shared<assistant::hub::AssistantHub>(state->events.assistant);

  // The bundle methods' shared state, which the sync poller shares with them.
  auto bundles = std::make_shared<profile::bundle::BundleContext>();
  bundles->root = state->paths.profiles;
  bundles->db = state->preset_db;
  bundles->presets = state->presets;
  bundles->events = state->events.bundle;
  bundles->agent_version = state->agent_version;
  // The switch is stored inverted: bundle_sync_enabled = false gives sync_disabled = true.
  bundles->sync_disabled.store(!parts.bundle_sync_enabled);
  state->bundles = std::move(bundles);

  state->idex_dual_extruder_enabled = parts.idex_dual_extruder_enabled;

  // The printer controller: live printer connections, relayed on the printer status channel.
  {
    printer::moonraker::Env env;
    env.io = &runtime.io();
    env.blocking = &runtime.blocking();
    env.http = std::make_shared<http::Client>(runtime.io());
    state->printer_controller =
        std::make_shared<printer::controller::Controller>(env, state->events.printer_status);
    // Comes after the controller exists and the identity is in the state, as it links the two;
    // until then the controller has been given no token source.
    give_printers_identity(state->printer_controller, state->identity);
  }

  // Print jobs: the submit tasks' shared bookkeeping.
  state->job_tracker = std::make_shared<core::JobTracker>();
  state->adaptive_rules = std::make_shared<core::AdaptiveRuleRegistry>();
  // The slicing service; each job starts a slicing daemon of its own, the first when it slices.
  state->slicing = std::make_shared<slicing::SlicingService>(
      std::make_shared<slicing::DaemonRunner>(state->presets, runtime), state->events.slice);
  return state;
}

}  // namespace startup
