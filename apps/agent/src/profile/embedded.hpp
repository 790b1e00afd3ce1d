#pragma once
// Documents compiled into the agent: the settings catalog and the shipped system presets, both
// JSON texts kept beside this header and turned into string constants by the build.
#include <string_view>

namespace profile::embedded {
extern const std::string_view settings_schema;
extern const std::string_view shipped_presets;
}  // namespace profile::embedded
