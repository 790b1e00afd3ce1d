#pragma once
// Documents compiled into the agent: the settings catalog, the shipped system presets and the
// filament catalog's seed, JSON texts kept beside this header and turned into string constants by
// the build.
#include <string_view>

namespace profile::embedded {
extern const std::string_view settings_schema;
extern const std::string_view shipped_presets;
extern const std::string_view filament_catalog_seed;
}  // namespace profile::embedded
