#pragma once
// The `printer.*_calibration` methods: values measured on one printer per key and head slot,
// kept apart from the presets and laid over them when a slice resolves. Writes send
// CalibrationChanged. Blocking.
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::printers::printer_calibration {

// The printer.*_calibration rows of the method registry.
std::span<const MethodInfo> methods();

server::DispatchResult dispatch(profile::store::PresetStore& store, core::EventSenders& events,
                                const std::string& method, const nlohmann::json& params);

}  // namespace dispatch::printers::printer_calibration
