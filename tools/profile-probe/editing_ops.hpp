#pragma once
// The editing operations of profile-probe (presets, resolution, overlay, suggestions,
// calibration). Each prints its compact JSON result; a profile error is printed as
// {"error":{...}} and ends the process with status 1.
#include <string>

#include "profile/edit_client.hpp"
#include "profile/store/store.hpp"
#include "record/value.hpp"

namespace probe {

// False when `op` is not one of them.
bool run_editing_op(const std::string& op, const record::Value& args,
                    profile::store::PresetStore& store, const profile::EditClient* call);

}  // namespace probe
