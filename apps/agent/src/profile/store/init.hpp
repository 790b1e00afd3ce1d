#pragma once
// Bringing the presets folder into shape when the store opens: folders and the event key, the
// shipped presets, the v1-to-v2 migration and the two start-up backfills (printer compatibility
// from the inheritance chain, material icons of filament presets). Every step is idempotent: a
// second start writes nothing.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/presets/inheritance.hpp"

namespace profile::store {

// Creates both folders and the layout, then reads (or first makes) the 32-byte event key. The
// key file is written 0600 through the atomic helper, so a crash never leaves a short key.
std::expected<presets::EventHmacKey, ProfileError> prepare_store(
    const std::filesystem::path& presets, const std::filesystem::path& state);

// Writes each shipped preset whose file is missing; an existing file is left as it is. Returns
// the number of files written.
std::expected<std::size_t, ProfileError> install_shipped_presets(
    const std::filesystem::path& presets);

// The shipped presets as compiled in.
std::expected<std::vector<requests::Preset>, ProfileError> shipped_presets();

}  // namespace profile::store

namespace profile::store::init {

std::expected<void, ProfileError> run(const std::filesystem::path& presets,
                                      const std::filesystem::path& state, db::Connection& conn);

std::expected<std::optional<std::size_t>, ProfileError> backfill_printer_compatibility(
    const std::filesystem::path& presets);
std::expected<std::optional<std::size_t>, ProfileError> stamp_filament_icons(
    const std::filesystem::path& presets);

std::optional<std::string> inherited_filament_type(const requests::Preset& preset,
                                                   const presets::PresetMap& all,
                                                   std::size_t depth = 0);
std::optional<std::string> inherited_printer_model(const requests::Preset& preset,
                                                   const presets::PresetMap& all,
                                                   std::size_t depth = 0);
std::optional<std::vector<std::string>> inherited_compatible_models(const requests::Preset& preset,
                                                                    const presets::PresetMap& all,
                                                                    std::size_t depth = 0);

}  // namespace profile::store::init

namespace profile::store::active_triple {

struct ActiveTriple {
  std::optional<record::Uuid> machine;
  std::optional<record::Uuid> process;
  std::optional<record::Uuid> filament;
};

std::expected<ActiveTriple, ProfileError> load(db::Connection& conn);
// Sets the column of one kind (never Extruder) on row 1.
std::expected<void, ProfileError> save(db::Connection& conn, record::PresetKind kind,
                                       const std::optional<record::Uuid>& id);

}  // namespace profile::store::active_triple
