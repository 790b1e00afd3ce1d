#pragma once
// Preset health read on the store's shared connection, under its lock.
#include <expected>
#include <map>
#include <string>

#include "core/db.hpp"
#include "profile/store/preset_health.hpp"

namespace profile::store::preset_health {

std::expected<std::map<std::string, PresetHealth>, ProfileError> get_all(db::SharedDb& db);

}  // namespace profile::store::preset_health
