#pragma once
// The telemetry records that cross a boundary: the opt-in level (prefs.json and the print
// snapshot), the platform of the machine and the telemetry members of a print snapshot. The
// print path's snapshot record embeds SnapshotTelemetry's fields in these forms.
#include <cstdint>
#include <optional>

#include "core/prefs.hpp"
#include "error_outbox/event.hpp"
#include "record/fwd.hpp"
#include "record/value.hpp"

namespace telemetry {

// {"os", "arch"}, in this order; one record with the platform of an error event.
using Platform = error_outbox::Platform;

// This machine: "linux" and the architecture the agent was built for.
Platform current_platform();

struct SnapshotTelemetry {
  std::int64_t started_at = 0;
  prefs::OptInLevel opt_in_level = prefs::OptInLevel::Off;
  Platform platform;
  std::optional<record::Value> mesh_metadata;  // written as null when absent, never left out
  static const record::Shape& record_shape();
};

}  // namespace telemetry
