#pragma once
// The preset.* methods: listing, activating, editing, renaming, deleting and deriving presets,
// importing a filament profile of another slicer and exporting a filament preset. Every change
// is announced on the preset channel.
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "profile/settings/settings_schema.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::preset {

// The preset.* rows of the method registry.
std::span<const MethodInfo> methods();

server::DispatchResult dispatch(core::AgentState& state, const server::CallContext& call,
                                const std::string& method, const nlohmann::json& params);

// preset.import_external and preset.export_user (preset_exchange.cpp).
server::DispatchResult import_external(core::AgentState& state, const server::CallContext& call,
                                       const nlohmann::json& params);
server::DispatchResult export_user(core::AgentState& state, const nlohmann::json& params);

// preset.asset_library, resolve_assets, clear_asset and import_asset (preset_assets.cpp).
server::DispatchResult asset_library(core::AgentState& state);
server::DispatchResult resolve_assets(core::AgentState& state, const nlohmann::json& params);
server::DispatchResult clear_asset(core::AgentState& state, const server::CallContext& call,
                                   const nlohmann::json& params);
server::DispatchResult import_asset(core::AgentState& state, const server::CallContext& call,
                                    const nlohmann::json& params);

// A file name for an exported preset made from its display name.
std::string export_file_name(const std::string& display_name);

// Sets `catalog_key` to null in each element of `next` whose material or vendor differs from
// the element at the same position of `previous`.
void clear_changed_catalog_keys(const nlohmann::json& previous, nlohmann::json& next);

}  // namespace dispatch::profiles::preset

namespace dispatch::profiles {

// After a successful preset.activate of a machine: the active set takes the number of heads
// the machine declares, announced as ExtruderCountChanged. Failures are logged only.
void check_preset_machine_declaration(core::AgentState& state, const nlohmann::json& result);

}  // namespace dispatch::profiles
