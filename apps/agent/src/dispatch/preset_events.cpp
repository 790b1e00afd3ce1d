/*
 * Converts profile errors to RPC errors, and typed preset events to the JSON value carried by the
 * channel.
 */
#include "dispatch/preset_events.hpp"

namespace dispatch {

server::RpcError profile_rpc_error(const profile::ProfileError& error) {
  return server::RpcError::custom(error.rpc_code(), error.text());
}

void send_preset_event(core::AgentState& state, profile::dto::PresetEvent event) {
  state.events.preset.send(core::PresetEvent{record::to_value(event)});
}

}  // namespace dispatch
