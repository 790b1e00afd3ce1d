#include "dispatch/profiles/bundle.hpp"

#include "dispatch/caller_files.hpp"
#include "profile/bundle/apply.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/flows.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/records.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "record/record.hpp"

namespace dispatch::profiles::bundle {

namespace {

using server::DispatchResult;
using server::RpcError;
namespace pb = profile::bundle;

DispatchResult fail(std::string text) {
  return std::unexpected(RpcError::custom(-32603, std::move(text)));
}

// A required text parameter: "<key> required" when absent, the reader's type error otherwise.
std::expected<std::string, std::string> text_param(const nlohmann::json& params,
                                                   const std::string& key) {
  if (!params.is_object() || !params.contains(key)) return std::unexpected(key + " required");
  auto value = record::from_value<std::string>(params.at(key));
  if (!value) return std::unexpected(value.error().message);
  return *value;
}

// A non-negative integer that fits 64 bits, or the default for anything else.
std::uint64_t count_param(const nlohmann::json& params, const char* key, std::uint64_t dflt) {
  if (!params.is_object() || !params.contains(key)) return dflt;
  const auto& v = params.at(key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return dflt;
}

template <class T>
DispatchResult value_of(const T& v) {
  auto written = record::write_value(v);
  if (!written) return fail(written.error().message);
  return std::move(*written);
}

}  // namespace

DispatchResult handle_bundle_method(pb::BundleContext& ctx, const std::string& method,
                                    const nlohmann::json& params) {
  if (method == "bundle.check_updates" || method == "bundle.list_installed") {
    if (method == "bundle.check_updates") ctx.sync_wake.notify();
    auto rows = pb::store::list_installed_bundles(*ctx.db);
    if (!rows) return fail(rows.error().text());
    if (method == "bundle.check_updates") {
      std::erase_if(*rows, [](const pb::BundleInstallRecord& r) {
        return r.apply_state != pb::BundleApplyState::Staged;
      });
    }
    return value_of(*rows);
  }
  if (method == "bundle.disable_sync") {
    ctx.sync_disabled.store(true);
    ctx.events.send(pb::to_event({pb::BundleSyncDisabled{}}));
    return nlohmann::json{{"ok", true}};
  }
  if (method == "bundle.list_snapshots") {
    auto list = pb::snapshot::list_snapshots(ctx.root);
    if (!list) return fail(list.error().text());
    return value_of(*list);
  }
  if (method == "bundle.purge_snapshots") {
    auto keep = count_param(params, "keep_count", pb::flows::kPurgeKeep);
    auto days = count_param(params, "older_than_days", pb::flows::kPurgeDays);
    // Under the apply lock, so a purge never removes the snapshot a rollback is restoring.
    auto guard = pb::lock::acquire_apply_lock(ctx.db, "bundle.purge_snapshots");
    if (!guard) return fail(guard.error().text());
    auto removed = pb::snapshot::purge_snapshots(ctx.root, keep, days);
    if (!removed) return fail(removed.error().text());
    return nlohmann::json{{"deleted_count", *removed}};
  }
  if (method == "bundle.rollback") {
    auto name = text_param(params, "snapshot_ts");
    if (!name) return fail(name.error());
    if (auto r = pb::flows::rollback(ctx, *name); !r) return fail(r.error().text());
    return nlohmann::json{{"ok", true}};
  }
  if (method == "bundle.import_local") {
    auto tar = text_param(params, "tar_path");
    if (!tar) return fail(tar.error());
    auto sig = text_param(params, "sig_path");
    if (!sig) return fail(sig.error());
    for (const auto& [name, path] : {std::pair{"tar_path", &*tar}, std::pair{"sig_path", &*sig}}) {
      if (auto refused = refuse_irregular_file(name, *path)) {
        return std::unexpected(std::move(*refused));
      }
    }
    auto imported = pb::flows::import_local(ctx, *tar, *sig);
    if (!imported) return fail(imported.error());
    return nlohmann::json{
        {"ok", true}, {"vendor_id", imported->vendor_id}, {"bundle_version", imported->bundle_version}};
  }
  if (method == "bundle.preview_apply") {
    auto id = text_param(params, "bundle_id");
    if (!id) return fail(id.error());
    auto report = pb::apply::preview_apply(ctx, *id);
    if (!report) return fail(report.error().text());
    return value_of(*report);
  }
  if (method == "bundle.apply_update") {
    auto inputs = record::from_value<requests::ApplyInputs>(params);
    if (!inputs) return fail("apply_update params: " + inputs.error().message);
    auto report = pb::apply::apply_update(ctx, *inputs);
    if (!report) return fail(report.error().text());
    return value_of(*report);
  }
  return fail("unknown bundle method: " + method);
}

}  // namespace dispatch::profiles::bundle
