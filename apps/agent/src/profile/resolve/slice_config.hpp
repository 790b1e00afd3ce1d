#pragma once
// The configuration a slice runs with, as the slicing daemon and the interface receive it: plain
// values per preset kind, one block per extruder, the calibration block, the role mapping and
// the print head. Built from one call's resolved configuration; it never fails.
#include "profile/resolve/config.hpp"
#include "profile/resolve/records.hpp"
#include "profile/settings/settings_schema.hpp"

namespace profile::resolve {

SliceConfigSnapshot build_slice_config(const resolve::ResolvedConfig& config,
                                       const settings::SettingsSchema& catalog);

}  // namespace profile::resolve
