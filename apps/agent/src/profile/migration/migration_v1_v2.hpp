#pragma once
// The one-time conversion of a version-1 presets folder: every machine preset is split into a
// machine part and an extruder preset (the four nozzle keys move over). Built in a staging
// folder `presets.v2` beside the presets folder, verified, then swapped in by two renames inside
// the transaction that stamps `schema_meta` version 2; the old folder stays as `presets.v1.bak`.
//
// An interrupted swap must never cost the only version-1 copy: a marker file in the state
// folder is written before the first rename and removed after the commit. An open that finds
// the marker without the version-2 stamp puts `presets.v1.bak` back before anything else touches
// the presets folder, and the conversion runs again. A backup is never deleted: an older one is
// kept under a dated name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "record/uuid.hpp"

namespace profile::migration {

inline constexpr std::string_view kSwapMarker = "migration_v1_v2.swapping";

struct NotNeeded {};
struct Migrated {
  std::filesystem::path store;
  std::uint32_t machines = 0;
};
struct Converted {
  std::filesystem::path staging;
  std::uint32_t machines = 0;
};
struct Failed {
  std::string reason;
};

using MigrateOutcome = std::variant<NotNeeded, Migrated, Failed>;
using ConvertOutcome = std::variant<NotNeeded, Converted, Failed>;

std::optional<std::int64_t> schema_version(db::Connection& conn);

// The reason to refuse a store stamped by a newer agent, or with a stamp that is no version this
// agent knows (0, -1, 2.5), or none.
std::optional<std::string> newer_store(db::Connection& conn);

// A store without a version row is version 1 or new; one with presets in use whose user presets
// are already of version 2 lost its row, and converting it would split its machines again: the
// reason to refuse it, or none.
std::optional<std::string> unstamped_store(const std::filesystem::path& store,
                                           db::Connection& conn);

// The id of the autogen extruder of a machine: UUIDv5 (ISO OID name space) of
// "<machine id>|migrated-extruder-0".
record::Uuid derived_extruder_id(const record::Uuid& machine_id);
record::Uuid uuid_v5(const record::Uuid& name_space, std::string_view name);

// Run before the presets folder is prepared: undoes a swap that was cut short (see above).
std::expected<void, ProfileError> recover_interrupted_swap(const std::filesystem::path& store,
                                                           const std::filesystem::path& state,
                                                           db::Connection& conn);

std::expected<MigrateOutcome, ProfileError> migrate(const std::filesystem::path& store,
                                                    const std::filesystem::path& state,
                                                    db::Connection& conn);
std::expected<ConvertOutcome, ProfileError> convert_presets(const std::filesystem::path& store,
                                                            db::Connection& conn);
std::optional<std::string> verify_converted(const std::filesystem::path& staging,
                                            std::uint32_t expected_machines);

}  // namespace profile::migration
