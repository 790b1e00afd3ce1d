#pragma once
// The `printer.*_calibration` methods: values measured on one printer per key and head slot,
// kept apart from the presets and laid over them when a slice resolves. Writes send
// CalibrationChanged. Blocking.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::printers::printer_calibration {

// The family's table: printer.*_calibration.
const MethodTable& table();

}  // namespace dispatch::printers::printer_calibration
