#pragma once
// The preset that currently supplies a setting scope (and, for per-head scopes, a head): the
// active set first, the older single selection for the scopes it covers. A snapshot: an
// activation may change it right after.
#include <cstdint>
#include <expected>
#include <optional>

#include "profile/error.hpp"
#include "profile/store/store.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"

namespace dispatch::profiles {

// Other "no active preset for scope <Scope>[ slot <n>]; activate or bind a preset first" when
// nothing supplies it.
std::expected<record::Uuid, profile::ProfileError> active_preset_for_scope(
    profile::store::PresetStore& store, record::SettingScope scope,
    std::optional<std::uint32_t> slot);

}  // namespace dispatch::profiles
