#pragma once
// The bundle records that leave the agent: the bundle channel's events, the rows of `bundles` as
// the bundle methods list them, and the reconcile report of a preview or an apply. All are
// written into value trees (keys in ascending byte order), every key always present.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/events.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::bundle {

enum class BundleApplyState : std::uint8_t {
  Staged,
  Extracting,
  Snapshotting,
  Committing,
  Reconciling,
  Committed,
  RolledBack,
  Failed,
};
const record::EnumShape& record_enum(BundleApplyState);

struct BundleInstallRecord {
  std::string id;
  std::string vendor_id;
  std::string installed_version;
  record::DateTime installed_at;
  record::DateTime bundle_published_at;
  BundleApplyState apply_state = BundleApplyState::Staged;
  record::DateTime apply_step_at;
  bool signature_ok = false;
  std::string content_hash_hex;
  std::string source_url;
  std::optional<std::string> snapshot_path;
  static const record::Shape& record_shape();
};

struct OrphanedPreset {
  record::Uuid user_preset_id;
  record::Uuid former_parent_id;
  static const record::Shape& record_shape();
};
struct ReparentedPreset {
  record::Uuid user_preset_id;
  record::Uuid old_parent_id;
  record::Uuid new_parent_id;
  static const record::Shape& record_shape();
};
struct PassthroughChange {
  record::Uuid user_preset_id;
  std::string key;
  // Absent (written as null) when that chain has no value for the key.
  std::optional<record::SettingValue> old_value;
  std::optional<record::SettingValue> new_value;
  static const record::Shape& record_shape();
};
struct KeptUserOverride {
  record::Uuid user_preset_id;
  std::string key;
  std::optional<record::SettingValue> vendor_old_value;
  std::optional<record::SettingValue> vendor_new_value;
  record::SettingValue user_value;
  static const record::Shape& record_shape();
};

struct ReconcileReport {
  std::vector<OrphanedPreset> orphaned;
  std::vector<ReparentedPreset> reparented;
  std::vector<PassthroughChange> passthrough_changed;
  std::vector<KeptUserOverride> kept_user_override;
  static const record::Shape& record_shape();
};

// The five kinds of `agent.bundle.event`.
struct BundleAvailable {
  std::string vendor_id;
  std::string bundle_version;
  std::string bundle_id;
  static const record::Shape& record_shape();
};
struct BundleFailed {
  std::string vendor_id;
  std::string bundle_version;
  std::string reason;
  static const record::Shape& record_shape();
};
struct BundleSyncDisabled {
  static const record::Shape& record_shape();
};
struct BundleApplied {
  std::string vendor_id;
  std::string bundle_version;
  std::string bundle_id;
  std::uint64_t passthrough_changed_count = 0;
  std::uint64_t kept_user_override_count = 0;
  std::uint64_t reparented_count = 0;
  std::uint64_t orphaned_count = 0;
  static const record::Shape& record_shape();
};
struct BundleRolledBack {
  std::string snapshot_ts;
  std::string pre_rollback_snapshot_ts;
  static const record::Shape& record_shape();
};

struct BundleEventRecord {
  std::variant<BundleAvailable, BundleFailed, BundleSyncDisabled, BundleApplied, BundleRolledBack>
      event;
  static const record::Shape& record_shape();
};

// The channel's event for a record.
core::BundleEvent to_event(BundleEventRecord record);

// The "applied" event of an apply's report.
BundleApplied applied_event(std::string vendor_id, std::string bundle_version,
                            std::string bundle_id, const ReconcileReport& report);

}  // namespace profile::bundle
