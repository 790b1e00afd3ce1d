#pragma once
// The agent's background work, started once the state it reads is built and before the listener
// opens. Each task belongs to the family whose work it finishes:
// - first, the jobs an earlier run left queued or uploading end failed (dispatch/printing);
// - the job watcher (dispatch/printing): the end of a print on a printer ends its job;
// - the slice-folder sweep (dispatch/slice_jobs): old slice outputs no unfinished job uses go,
//   now and once a day;
// - the serial prints' outbox (traceability): job-state reports reach the production journal.
// The nozzle reconciliation after a printer connects (dispatch/printers) is started by each
// connect, not here.
#include <memory>

#include "state/agent_state.hpp"

namespace startup {

void start_background_work(std::shared_ptr<core::AgentState> state);

}  // namespace startup
