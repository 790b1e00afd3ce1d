#pragma once
// The one way a preset change reaches disk: its events are appended inside one transaction, the
// file is written, the transaction commits, and only then does the caller swap the record into
// the presets map. A failed file write rolls the events back; a failed commit puts the previous
// file back (or removes a new one). So the map, the file and the event chain always agree.
//
// The caller holds the connection lock and, when it swaps the record in, the presets lock.
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "profile/event_log.hpp"
#include "requests/preset_params.hpp"
#include "server/call_context.hpp"

namespace profile::store {

struct PresetWrite {
  const requests::Preset* next = nullptr;      // the record to store
  const requests::Preset* previous = nullptr;  // what its file held before; null for a new preset
};

// Writes one preset and its events (possibly none) as one unit; the appended events in order.
std::expected<std::vector<AppendedEvent>, ProfileError> write_change(
    db::Connection& conn, const EventHmacKey& key, const std::filesystem::path& root,
    const PresetWrite& write, std::span<const ProfileEvent> events,
    const server::CallContext* call);

// Events alone, in one transaction (activation and other changes without a preset file).
std::expected<std::vector<AppendedEvent>, ProfileError> append_events(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const server::CallContext* call);

// "Machine", "Process", "Filament" or "Extruder".
std::string_view kind_name(record::PresetKind kind);

}  // namespace profile::store
