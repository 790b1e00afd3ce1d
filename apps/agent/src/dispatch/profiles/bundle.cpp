/*
 * Answers the bundle.* methods: each handler reads its parameters, calls the bundle library on the
 * one BundleContext in the server state, and returns the result as JSON. Failures of the library
 * leave through fail with code -32603, and results made of records go through value_of. The
 * handlers keep no state of their own; what lasts lives in the context's database, profile root,
 * sync flags and event channel. table() joins them with the name prefix and the answer for
 * unlisted names.
 */
#include "dispatch/profiles/bundle.hpp"

#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/bundle/apply.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/flows.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/records.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::bundle {

namespace {

using server::DispatchResult;
using server::RpcError;
namespace pb = profile::bundle;

// Gives a finished DispatchResult, so a handler can return it directly. The text reaches the
// caller as it stands.
DispatchResult fail(std::string text) {
  return std::unexpected(RpcError::custom(-32603, std::move(text)));
}

// A required text member: "<key> required" when absent, the reader's type error otherwise.
auto required_text(std::string_view key) {
  // Captures a view, not a copy, so the key must outlive the lambda; the callers pass literals.
  // The lambda has to give the bare RpcError, hence the .error() on the result that fail builds.
  return [key](const requests::Lack& lack) {
    return fail(lack.kind == requests::Lack::absent ? std::string(key) + " required"
                                                    : lack.reader.message)
        .error();
  };
}

// Writing a record can itself fail, and that answers -32603 like any other failure.
template <class T>
DispatchResult value_of(const T& v) {
  auto written = record::write_value(v);
  if (!written) return fail(written.error().message);
  return std::move(*written);
}

}  // namespace

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"bundle.check_updates"},
     [](const Call& call) -> DispatchResult {
       // Dereferenced without a check, here and in the other handlers: state->bundles must be set
       // before any bundle method is dispatched.
       pb::BundleContext& ctx = *call.state->bundles;
       // Only signals the sync and does not wait for it. The answer holds what is staged when the
       // list is read; anything the woken sync stages later shows in a later call.
       ctx.sync_wake.notify();
       auto rows = pb::store::list_installed_bundles(*ctx.db);
       if (!rows) return fail(rows.error().text());
       std::erase_if(*rows, [](const pb::BundleInstallRecord& r) {
         return r.apply_state != pb::BundleApplyState::Staged;
       });
       return value_of(*rows);
     }},
    {{"bundle.list_installed"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       auto rows = pb::store::list_installed_bundles(*ctx.db);
       if (!rows) return fail(rows.error().text());
       return value_of(*rows);
     }},
    {{"bundle.disable_sync"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       // The flag is set before the event goes out, so a listener that looks at it on the event
       // finds it true. The old value is not tested, so a repeated call sends the event again.
       ctx.sync_disabled.store(true);
       ctx.events.send(pb::to_event({pb::BundleSyncDisabled{}}));
       return nlohmann::json{{"ok", true}};
     }},
    {{"bundle.list_snapshots"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       auto list = pb::snapshot::list_snapshots(ctx.root);
       if (!list) return fail(list.error().text());
       return value_of(*list);
     }},
    {{"bundle.purge_snapshots"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       const auto p = read_members<requests::PurgeSnapshotsParams>(call.params);
       // These two have no error path: where value() comes back empty the default stands in, so a
       // purge is not refused over its parameters.
       auto keep = p.keep_count.value().value_or(pb::flows::kPurgeKeep);
       auto days = p.older_than_days.value().value_or(pb::flows::kPurgeDays);
       // Under the apply lock, so a purge never removes the snapshot a rollback is restoring.
       auto guard = pb::lock::acquire_apply_lock(ctx.db, "bundle.purge_snapshots");
       // The guard has to stay a named local until the purge is done, since the lock goes when it
       // is destroyed. When another operation holds the lock, nothing is removed and the caller
       // gets the busy text.
       if (!guard) return fail(guard.error().text());
       auto removed = pb::snapshot::purge_snapshots(ctx.root, keep, days);
       if (!removed) return fail(removed.error().text());
       return nlohmann::json{{"deleted_count", *removed}};
     }},
    {{"bundle.rollback"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       const auto p = read_members<requests::RollbackParams>(call.params);
       auto name = requests::required(p.snapshot_ts, required_text("snapshot_ts"));
       if (!name) return std::unexpected(name.error());
       // The name goes on exactly as given. rollback itself turns down names that are no snapshot,
       // such as "../user", with "not found".
       if (auto r = pb::flows::rollback(ctx, *name); !r) return fail(r.error().text());
       return nlohmann::json{{"ok", true}};
     }},
    {{"bundle.import_local"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       const auto p = read_members<requests::ImportLocalParams>(call.params);
       auto tar = requests::required(p.tar_path, required_text("tar_path"));
       if (!tar) return std::unexpected(tar.error());
       auto sig = requests::required(p.sig_path, required_text("sig_path"));
       if (!sig) return std::unexpected(sig.error());
       // Both paths are checked before the import opens either. A refusal keeps its own code,
       // -32602, instead of passing through fail. A path where nothing exists gets past this check
       // and is reported by import_local.
       for (const auto& [name, path] :
            {std::pair{"tar_path", &*tar}, std::pair{"sig_path", &*sig}}) {
         if (auto refused = refuse_irregular_file(name, *path)) {
           return std::unexpected(std::move(*refused));
         }
       }
       auto imported = pb::flows::import_local(ctx, *tar, *sig);
       if (!imported) return fail(imported.error());
       return nlohmann::json{{"ok", true},
                             {"vendor_id", imported->vendor_id},
                             {"bundle_version", imported->bundle_version}};
     }},
    {{"bundle.preview_apply"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       const auto p = read_members<requests::PreviewApplyParams>(call.params);
       auto id = requests::required(p.bundle_id, required_text("bundle_id"));
       if (!id) return std::unexpected(id.error());
       auto report = pb::apply::preview_apply(ctx, *id);
       if (!report) return fail(report.error().text());
       return value_of(*report);
     }},
    {{"bundle.apply_update"},
     [](const Call& call) -> DispatchResult {
       pb::BundleContext& ctx = *call.state->bundles;
       // Reads the parameters as one strict record, unlike the member-by-member handlers above: a
       // missing bundle_id or one decision of the wrong type refuses the whole call, with the
       // reader's text behind the prefix.
       auto inputs = record::from_value<requests::ApplyInputs>(call.params);
       if (!inputs) return fail("apply_update params: " + inputs.error().message);
       auto report = pb::apply::apply_update(ctx, *inputs);
       if (!report) return fail(report.error().text());
       return value_of(*report);
     }},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"bundle.", ""}});

DispatchResult unknown(const Call& call) {
  // The name is the caller's text, so it passes through base::excerpt before it enters the
  // message.
  return fail("unknown bundle method: " + base::excerpt(call.method));
}

}  // namespace

// An apply or rollback reloads the preset store itself, under the apply lock.
const MethodTable& table() {
  // Static, because callers get a reference that must stay valid after the return.
  static constexpr MethodTable kTable{
      .methods = kMethods, .blocking = true, .namespaces = kNamespaces, .fallback = unknown};
  return kTable;
}

}  // namespace dispatch::profiles::bundle
