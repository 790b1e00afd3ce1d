#pragma once
// The `active_set.*` methods: which extruder and filament preset each head uses, which filament
// each spool holds and which head feeds it, how many spools and heads there are, the single-head
// print mode, coloured copies of a spool's filament and the spool table filled from the
// printer's filament system. The set's rules are the store's; this reads the parameters, calls
// the store in order and sends the preset events. Blocking.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "record/uuid.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::active_set {

// An optional preset id read three ways: absent (outer none: keep), null (clear) or a UUID.
std::expected<std::optional<std::optional<record::Uuid>>, server::RpcError> read_optional_uuid(
    const nlohmann::json& params, const char* key);

server::DispatchResult dispatch(profile::store::PresetStore& store, core::EventSenders& events,
                                bool dual_extruder_enabled, const server::CallContext& context,
                                const std::string& method, const nlohmann::json& params);

}  // namespace dispatch::active_set
