#include "profile/bundle/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::bundle {

using record::field;

const record::EnumShape& record_enum(BundleApplyState) {
  static const record::EnumShape shape{"BundleApplyState",
                                       {"staged", "extracting", "snapshotting", "committing",
                                        "reconciling", "committed", "rolled_back", "failed"}};
  return shape;
}

RECORD_SHAPE(BundleInstallRecord, field("id", &R::id), field("vendor_id", &R::vendor_id),
             field("installed_version", &R::installed_version),
             field("installed_at", &R::installed_at),
             field("bundle_published_at", &R::bundle_published_at),
             field("apply_state", &R::apply_state), field("apply_step_at", &R::apply_step_at),
             field("signature_ok", &R::signature_ok),
             field("content_hash_hex", &R::content_hash_hex), field("source_url", &R::source_url),
             field("snapshot_path", &R::snapshot_path))
RECORD_SHAPE(OrphanedPreset, field("user_preset_id", &R::user_preset_id),
             field("former_parent_id", &R::former_parent_id))
RECORD_SHAPE(ReparentedPreset, field("user_preset_id", &R::user_preset_id),
             field("old_parent_id", &R::old_parent_id), field("new_parent_id", &R::new_parent_id))
RECORD_SHAPE(PassthroughChange, field("user_preset_id", &R::user_preset_id), field("key", &R::key),
             field("old_value", &R::old_value), field("new_value", &R::new_value))
RECORD_SHAPE(KeptUserOverride, field("user_preset_id", &R::user_preset_id), field("key", &R::key),
             field("vendor_old_value", &R::vendor_old_value),
             field("vendor_new_value", &R::vendor_new_value), field("user_value", &R::user_value))
RECORD_SHAPE(ReconcileReport, field("orphaned", &R::orphaned), field("reparented", &R::reparented),
             field("passthrough_changed", &R::passthrough_changed),
             field("kept_user_override", &R::kept_user_override))
RECORD_SHAPE(BundleAvailable, field("vendor_id", &R::vendor_id),
             field("bundle_version", &R::bundle_version), field("bundle_id", &R::bundle_id))
RECORD_SHAPE(BundleFailed, field("vendor_id", &R::vendor_id),
             field("bundle_version", &R::bundle_version), field("reason", &R::reason))
RECORD_SHAPE(BundleSyncDisabled)
RECORD_SHAPE(BundleApplied, field("vendor_id", &R::vendor_id),
             field("bundle_version", &R::bundle_version), field("bundle_id", &R::bundle_id),
             field("passthrough_changed_count", &R::passthrough_changed_count),
             field("kept_user_override_count", &R::kept_user_override_count),
             field("reparented_count", &R::reparented_count),
             field("orphaned_count", &R::orphaned_count))
RECORD_SHAPE(BundleRolledBack, field("snapshot_ts", &R::snapshot_ts),
             field("pre_rollback_snapshot_ts", &R::pre_rollback_snapshot_ts))

const record::Shape& BundleEventRecord::record_shape() {
  static const auto shape = record::Shape::tagged<BundleEventRecord>(
      "BundleEvent", "kind", &BundleEventRecord::event,
      {{"available"}, {"failed"}, {"sync_disabled"}, {"applied"}, {"rolled_back"}});
  return shape;
}

core::BundleEvent to_event(BundleEventRecord record) {
  return core::BundleEvent{record::to_value(record)};
}

BundleApplied applied_event(std::string vendor_id, std::string bundle_version,
                            std::string bundle_id, const ReconcileReport& report) {
  return {std::move(vendor_id),
          std::move(bundle_version),
          std::move(bundle_id),
          report.passthrough_changed.size(),
          report.kept_user_override.size(),
          report.reparented.size(),
          report.orphaned.size()};
}

}  // namespace profile::bundle
