#pragma once
// The `profile.*` methods that read settings rather than presets: the resolved configuration of
// a preset choice (as maps with provenance, or as the slice snapshot), a check of project
// overrides, the difference between two presets and the settings that bear on a print failure;
// and `profile.resolve_slice_once`, the configuration one call would slice with, stored nowhere.
// They read "presets", "printer_id" and "project_overrides" as the slice resolver does. Nothing
// is written. Blocking.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::profiles::profile_methods {

// The family's table: the methods here (the rest of "profile." is the preset family's), the slice
// resolver's profile.resolve_slice_once among them.
const MethodTable& table();

// profile.resolve_slice_once: the resolved configuration and the presets it was resolved from.
server::DispatchResult resolve_slice_once(const Call& call);

}  // namespace dispatch::profiles::profile_methods
