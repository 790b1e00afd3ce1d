#pragma once
// The `rx517.*` methods: passports and calibrations of the maker's RX517 printers, filed by
// their identifying keys and handed back as given. Each runs one store operation under the
// store connection's lock; nothing is sent. Blocking.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::profiles::rx517 {

// The rx517.* rows of the method registry.
std::span<const MethodInfo> methods();

server::DispatchResult dispatch(profile::store::PresetStore& store, const std::string& method,
                                const nlohmann::json& params);

}  // namespace dispatch::profiles::rx517
