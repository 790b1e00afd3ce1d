#pragma once
// The preset.* methods: listing, activating, editing, renaming, deleting and deriving presets,
// importing a filament profile of another slicer and exporting a filament preset. Every change
// is announced on the preset channel.
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::preset {

// The family's table: preset.*, and the other "profile." names.
const MethodTable& table();

// preset.import_external and preset.export_user (preset_exchange.cpp).
server::DispatchResult import_external(const Call& call);
server::DispatchResult export_user(const Call& call);

// preset.asset_library, resolve_assets, clear_asset and import_asset (preset_assets.cpp).
server::DispatchResult asset_library(const Call& call);
server::DispatchResult resolve_assets(const Call& call);
server::DispatchResult clear_asset(const Call& call);
server::DispatchResult import_asset(const Call& call);

// A file name for an exported preset made from its display name.
std::string export_file_name(const std::string& display_name);

// Sets `catalog_key` to null in each element of `next` whose material or vendor differs from
// the element at the same position of `previous`.
void clear_changed_catalog_keys(const nlohmann::json& previous, nlohmann::json& next);

}  // namespace dispatch::profiles::preset

namespace dispatch::profiles {

// After a successful preset.activate of a machine: the active set takes the number of heads
// the machine declares, announced as ExtruderCountChanged. Failures are logged only.
void check_preset_machine_declaration(core::AgentState& state, record::SettingScope scope,
                                      const std::optional<record::Uuid>& id);

}  // namespace dispatch::profiles
