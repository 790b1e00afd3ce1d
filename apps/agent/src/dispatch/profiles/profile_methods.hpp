#pragma once
// The `profile.*` methods that read settings rather than presets: the resolved configuration of
// a preset choice (as maps with provenance, or as the slice snapshot), a check of project
// overrides, the difference between two presets and the settings that bear on a print failure;
// and `profile.resolve_slice_once`, the configuration one call would slice with, stored nowhere.
// They read "presets", "printer_id" and "project_overrides" as the slice resolver does. Nothing
// is written. Blocking.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::profiles::profile_methods {

// The rows of the method registry: the methods here (the rest of "profile." is the preset
// family's), and the slice resolver's profile.resolve_slice_once.
std::span<const MethodInfo> methods();
std::span<const MethodInfo> slice_resolver_methods();

server::DispatchResult dispatch(const profile::store::PresetStore& store, const std::string& method,
                                const nlohmann::json& params);

// profile.resolve_slice_once: the resolved configuration and the presets it was resolved from.
server::DispatchResult resolve_slice_once(const profile::store::PresetStore& store,
                                          const nlohmann::json& params);

}  // namespace dispatch::profiles::profile_methods
