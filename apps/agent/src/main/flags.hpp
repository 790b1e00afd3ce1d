#pragma once
// Feature flags read from the environment: trimmed, compared without regard to ASCII case.
#include <optional>
#include <string_view>

namespace startup {

inline constexpr const char* kBundleSyncVariable = "REVAZI_PROFILE_BUNDLE_SYNC_ENABLED";
inline constexpr const char* kIdexVariable = "REVAZI_IDEX_DUAL_EXTRUDER_ENABLED";

// On only for "1", "on", "yes", "true"; off when unset or not valid UTF-8.
bool bundle_sync_enabled();
// Off only for "0", "no", "off", "false"; on when unset or not valid UTF-8.
bool idex_dual_extruder_enabled();

// The rules themselves, for a value (nothing: unset or not valid UTF-8).
bool flag_on_only_for_yes(std::optional<std::string_view> value);
bool flag_off_only_for_no(std::optional<std::string_view> value);

}  // namespace startup
