#pragma once
// The preset that currently supplies a setting scope (and, for per-head scopes, a head): the
// active set first, the older single selection for the scopes it covers. Both are read under one
// lock of the store's shared connection. A snapshot: an activation may change it right after.
#include <cstdint>
#include <expected>
#include <optional>

#include "core/db.hpp"
#include "profile/error.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"

namespace profile::store {

// Other "no active preset for scope <Scope>[ slot <n>]; activate or bind a preset first" when
// nothing supplies it.
std::expected<record::Uuid, ProfileError> active_preset_for_scope(
    db::SharedDb& db, record::SettingScope scope, std::optional<std::uint32_t> slot);
// The same, under its caller's lock of the connection.
std::expected<record::Uuid, ProfileError> active_preset_for_scope(
    db::Connection& conn, record::SettingScope scope, std::optional<std::uint32_t> slot);

}  // namespace profile::store
