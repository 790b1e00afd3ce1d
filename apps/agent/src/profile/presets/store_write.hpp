#pragma once
// The one way a preset change reaches disk: its events are appended inside one transaction, the
// new file is written under a staged name (ID.EVENT.json.tmp, EVENT its last event's id), the
// transaction commits, and the staged file is renamed onto ID.json; only then does the caller
// swap the record into the presets map. A failed write or commit rolls the events back and
// removes the staged file, so a change the caller is told failed leaves the old file as it was
// (and needs no space to get there). Once committed the change stands: a rename that fails, or a
// stop before it, is completed by finish_staged_changes at the next start.
//
// The caller holds the connection lock and, when it swaps the record in, the presets lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/edit_client.hpp"
#include "profile/error.hpp"
#include "profile/presets/event_log.hpp"
#include "requests/preset_params.hpp"

namespace profile::presets {

struct PresetWrite {
  const requests::Preset* next = nullptr;      // the record to store
  const requests::Preset* previous = nullptr;  // what its file held before; null for a new preset
};

// More rows of the same change (a new preset's activation, say), written inside its transaction
// once its events are appended: a refusal rolls the whole change back.
using ChangeRows = std::function<std::expected<void, ProfileError>(db::Connection&)>;

// Writes one preset and its events (possibly none) as one unit; the appended events in order.
std::expected<std::vector<AppendedEvent>, ProfileError> write_change(
    db::Connection& conn, const EventHmacKey& key, const std::filesystem::path& root,
    const PresetWrite& write, std::span<const ProfileEvent> events, const EditClient* client,
    const ChangeRows& rows = {});

// Puts in place the changes a stop cut between their commit and their file's rename, and removes
// the staged files of changes that never committed. Run at open, before anything reads the files.
std::expected<void, ProfileError> finish_staged_changes(db::Connection& conn,
                                                        const std::filesystem::path& root);

// Events alone, in one transaction (activation and other changes without a preset file).
std::expected<std::vector<AppendedEvent>, ProfileError> append_events(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const EditClient* client);

// "Machine", "Process", "Filament" or "Extruder".
std::string_view kind_name(record::PresetKind kind);

}  // namespace profile::presets
