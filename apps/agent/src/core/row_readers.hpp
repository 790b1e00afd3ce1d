#pragma once
// Row readers of the agent database shared by the stores of other modules: each maps one result
// row by column position with typed reads, and a listing either holds every row or fails with
// the first error. The records here are the rows as stored; the owning modules turn them into
// their own types.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "record/enums.hpp"

namespace db::rows {

// How a slot or spool got its presets. Anything but the exact texts "user" and
// "auto_from_machine" reads as VendorDefault.
using BindingOrigin = record::BindingOrigin;
BindingOrigin parse_binding_origin(std::string_view text);
std::string_view to_string(BindingOrigin origin);

// The canonical lower-case hyphenated form of a UUID text (hyphenated, plain, braced or
// urn:uuid: forms accepted), none when the text is not a UUID.
std::optional<std::string> parse_uuid(std::string_view text);

// A strict UUID column whose text is not a UUID.
class UuidError : public base::Error {
 public:
  using base::Error::Error;
};

struct ActiveSlotRow {
  std::uint32_t slot_idx = 0;
  std::optional<std::string> extruder_preset_id;  // a text that is not a UUID reads as none
  std::optional<std::string> filament_preset_id;
  BindingOrigin binding_origin = BindingOrigin::VendorDefault;
  bool operator==(const ActiveSlotRow&) const = default;
};

struct ActiveSpoolRow {
  std::uint32_t spool_idx = 0;
  std::optional<std::string> filament_preset_id;
  std::uint32_t head_idx = 0;
  std::optional<std::string> machine_slot;
  BindingOrigin binding_origin = BindingOrigin::VendorDefault;
  bool operator==(const ActiveSpoolRow&) const = default;
};

struct ActiveSetRow {
  std::optional<std::string> machine_preset_id;  // strict: a text that is not a UUID fails
  std::optional<std::string> process_preset_id;
  std::int64_t extruder_count = 1;
  std::string activated_at;
};

struct SeedSlotRow {
  std::int64_t slot_idx = 0;
  std::optional<std::string> filament_preset_id;
  std::string binding_origin;  // as stored
};

struct HeadSpoolRow {
  std::int64_t spool_idx = 0;
  std::optional<std::string> machine_slot;
};

struct PhysicalCalibrationRow {
  std::string printer_id;
  std::string key;
  std::int32_t slot_idx = 0;
  nlohmann::json value;
  std::string measured_at;
  std::string measured_by;
  std::optional<std::string> wizard_run_id;
};

struct BundleInstallRow {
  std::string id;
  std::string vendor_id;
  std::string installed_version;
  std::string installed_at;
  std::string bundle_published_at;
  std::string apply_state;  // as stored; the bundle store parses it
  std::string apply_step_at;
  std::int64_t signature_ok = 0;
  std::vector<std::uint8_t> content_hash;
  std::string source_url;
  std::optional<std::string> snapshot_path;
};

struct PassportOutboxRow {
  std::string job_id;
  std::int64_t sequence = 0;
  std::string run_id;
  std::string body;
};

std::vector<ActiveSlotRow> active_slots(Connection& conn);
std::vector<ActiveSpoolRow> active_spools(Connection& conn);
// None when the single row is missing; UuidError for a preset id that is not a UUID.
std::optional<ActiveSetRow> active_set_row(Connection& conn);
std::vector<SeedSlotRow> seed_slots(Connection& conn);
std::vector<HeadSpoolRow> spools_of_head(Connection& conn, std::int64_t head_idx);
std::vector<PhysicalCalibrationRow> physical_calibration(Connection& conn,
                                                         std::string_view printer_id);
std::vector<BundleInstallRow> installed_bundles(Connection& conn);
// At most 128 rows, by job id and sequence.
std::vector<PassportOutboxRow> passport_outbox(Connection& conn);

// The SHA-256 (64 lower-case hex digits) of each file, paired with its position in `files`.
// A file that no longer exists is left out; any other read failure fails the whole listing.
std::vector<std::pair<std::size_t, std::string>> file_digests(
    const std::vector<std::filesystem::path>& files);

// Frees the bundle apply lock on a connection the caller holds; false when the write failed and
// the row may still name its holder. Never throws.
bool clear_apply_lock(Connection& conn) noexcept;
// The same under the shared database's lock; failures are dropped.
void release_apply_lock(SharedDb& db);

}  // namespace db::rows
