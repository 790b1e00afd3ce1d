#include "profile/bundle/apply.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/extract.hpp"
#include "profile/bundle/flows.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/presets_hold.hpp"
#include "profile/bundle/reconcile.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"

namespace profile::bundle::apply {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleKinds[] = {"machine", "process", "filament"};
constexpr const char* kCatalogFile = "settings_schema.json";

std::expected<requests::Preset, BundleError> parse_preset(std::string_view bytes,
                                                          const std::string& name) {
  auto preset = requests::read_preset_text(bytes);
  if (!preset) return std::unexpected(BundleError::io(name + ": " + preset.error().text()));
  return std::move(*preset);
}

std::expected<std::vector<requests::Preset>, BundleError> load_snapshot_vendor_presets(
    const fs::path& archive, std::string_view vendor_id) {
  auto files = snapshot::snapshot_vendor_files(archive, vendor_id);
  if (!files) return std::unexpected(files.error());
  std::vector<requests::Preset> out;
  for (const auto& [name, bytes] : *files) {
    auto preset = parse_preset(bytes, name);
    if (!preset) return std::unexpected(preset.error());
    out.push_back(std::move(*preset));
  }
  return out;
}

// Both become folder names that are later removed whole.
std::expected<void, BundleError> check_row_names(const BundleInstallRecord& row) {
  if (!layout::is_safe_segment(row.vendor_id) || !layout::is_safe_segment(row.installed_version)) {
    return std::unexpected(
        BundleError::io("vendor id or bundle version is not a plain folder name"));
  }
  return {};
}

// Bundles of one vendor and version share a staging folder, so a later staging of that version
// replaces an earlier row's files: the folder is the row's only while what preview and apply
// read of it (the index, the catalog, the .json files of the kind folders) still hashes to the
// row's content hash. Such a file that extraction would not have written (a stray name, a link)
// makes the folder someone else's too; other files (the downloaded archive) are never read.
std::expected<void, BundleError> check_staged_content(const fs::path& staging,
                                                      const BundleInstallRecord& row) {
  const auto refusal = BundleError::io(
      "the staged files of bundle " + row.id + " (" + row.vendor_id + " " + row.installed_version +
      ") are not the ones it was staged with (content_hash mismatch); stage the bundle again");
  std::vector<ArchiveEntry> members;
  // False when the file is one extraction would not have written.
  auto take = [&](const fs::path& path,
                  const std::string& name) -> std::expected<bool, BundleError> {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::is_regular_file(status) || !extract::allow_listed(name)) return false;
    auto bytes = layout::read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    members.push_back({name, std::move(*bytes)});
    return true;
  };
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(staging, ec))) return std::unexpected(refusal);
  for (const char* name : {"index.json", kCatalogFile}) {
    if (!fs::exists(fs::symlink_status(staging / name, ec))) continue;
    auto taken = take(staging / name, name);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected(refusal);
  }
  for (const char* kind : kBundleKinds) {
    const fs::path folder = staging / kind;
    const auto status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) continue;
    if (!fs::is_directory(status)) return std::unexpected(refusal);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      auto taken = take(it->path(), std::string(kind) + "/" + it->path().filename().string());
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return std::unexpected(refusal);
    }
    if (ec) return std::unexpected(layout::io_error(folder, ec));
  }
  auto archive = write_tar(members);
  if (!archive) return std::unexpected(archive.error());
  if (base::sha256_hex(*archive) != row.content_hash_hex) {
    return std::unexpected(refusal);
  }
  return {};
}

struct Steps {
  BundleContext& ctx;
  const BundleInstallRecord& row;
  const requests::ApplyInputs& inputs;
  std::optional<fs::path> snapshot;

  std::expected<void, BundleError> state(BundleApplyState s) {
    return store::set_apply_state(*ctx.db, row.id, s);
  }

  std::expected<ReconcileReport, BundleError> run() {
    const fs::path& root = ctx.root;
    fs::path staging = layout::staging_dir(root, row.vendor_id, row.installed_version);
    // An index that does not read refuses the bundle while nothing has changed yet.
    auto info = layout::read_bundle_index(staging);
    if (!info) return std::unexpected(info.error());
    if (auto r = state(BundleApplyState::Snapshotting); !r) return std::unexpected(r.error());
    auto snap = snapshot::create_snapshot(
        root, root / "snapshots",
        requests::SnapshotManifest{"bundle_apply", row.installed_version, row.vendor_id});
    if (!snap) return std::unexpected(snap.error());
    snapshot = snap->snapshot_path;
    if (auto r = state(BundleApplyState::Committing); !r) return std::unexpected(r.error());
    std::error_code ec;
    if (fs::exists(staging / kCatalogFile, ec)) {
      auto catalog = layout::read_file(staging / kCatalogFile);
      if (!catalog) return std::unexpected(catalog.error());
      auto files = layout::collect_user_files(root / "user");
      if (!files) return std::unexpected(files.error());
      if (auto r = layout::commit_user_pivot(root, *files, *catalog); !r) {
        return std::unexpected(r.error());
      }
    }
    fs::path vendor = root / "system" / row.vendor_id;
    if (auto r = layout::reset_vendor_folder(vendor); !r) return std::unexpected(r.error());
    if (auto r = layout::install_vendor_files(staging, vendor); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = state(BundleApplyState::Reconciling); !r) return std::unexpected(r.error());
    auto old_list = load_snapshot_vendor_presets(*snapshot / "system.tar.zst", row.vendor_id);
    if (!old_list) return std::unexpected(old_list.error());
    auto new_list = load_presets_dir(vendor);
    if (!new_list) return std::unexpected(new_list.error());
    auto user = load_presets_dir(root / "user");
    if (!user) return std::unexpected(user.error());
    auto old_by_id = reconcile::by_id(*old_list);
    auto report =
        reconcile::reconcile_user_presets(old_by_id, reconcile::by_id(*new_list), *user, *info);
    if (auto r = reconcile::apply_take_vendor_decisions(*user, report, inputs, root); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = reconcile::apply_reconcile_outcome(*user, report, old_by_id, root); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = state(BundleApplyState::Committed); !r) return std::unexpected(r.error());
    return report;
  }

  // A failed apply must not leave the root half-applied until some later start: put the
  // snapshot back now (catalog included) and close the row. The row is closed with the lock's
  // release, and written again with it if that fails: a row left in its intermediate state would
  // have the next start restore this snapshot again, over the changes made after it.
  void settle(const BundleError& error, lock::ApplyLockGuard& guard) {
    base::log::warn(
        "bundle apply failed; restoring its snapshot",
        {{"bundle_id", std::string_view(row.id)}, {"error", std::string_view(error.text())}});
    if (snapshot) {
      if (auto r = snapshot::restore_snapshot(ctx.root, *snapshot, true); !r) {
        // The row stays in its intermediate state: the next start restores it again.
        base::log::error("restoring the snapshot of a failed bundle apply failed",
                         {{"error", std::string_view(r.error().text())}});
        return;
      }
    }
    guard.close_with([id = row.id](db::Connection& conn) {
      store::write_apply_state(conn, id, BundleApplyState::Failed);
    });
  }
};

}  // namespace

std::expected<BundleInstallRecord, BundleError> find_staged_bundle(db::SharedDb& db,
                                                                   std::string_view bundle_id) {
  auto rows = store::list_installed_bundles(db);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    if (row.id == bundle_id && row.apply_state == BundleApplyState::Staged) return std::move(row);
  }
  return std::unexpected(
      BundleError::io("bundle " + std::string(bundle_id) + " not in state staged"));
}

std::expected<std::vector<requests::Preset>, BundleError> load_presets_dir(const fs::path& folder) {
  std::vector<requests::Preset> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const char* kind : kBundleKinds) {
    fs::path dir = folder / kind;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") files.push_back(it->path());
    }
    if (ec) return std::unexpected(layout::io_error(dir, ec));
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      auto bytes = layout::read_file(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto preset = parse_preset(*bytes, path.string());
      if (!preset) return std::unexpected(preset.error());
      out.push_back(std::move(*preset));
    }
  }
  return out;
}

std::expected<ReconcileReport, BundleError> preview_apply(BundleContext& ctx,
                                                          std::string_view bundle_id) {
  auto row = find_staged_bundle(*ctx.db, bundle_id);
  if (!row) return std::unexpected(row.error());
  if (auto r = check_row_names(*row); !r) return std::unexpected(r.error());
  fs::path staging = layout::staging_dir(ctx.root, row->vendor_id, row->installed_version);
  if (auto r = check_staged_content(staging, *row); !r) return std::unexpected(r.error());
  auto old_list = load_presets_dir(ctx.root / "system" / row->vendor_id);
  if (!old_list) return std::unexpected(old_list.error());
  auto new_list = load_presets_dir(staging);
  if (!new_list) return std::unexpected(new_list.error());
  auto user = load_presets_dir(ctx.root / "user");
  if (!user) return std::unexpected(user.error());
  auto info = layout::read_bundle_index(staging);
  if (!info) return std::unexpected(info.error());
  return reconcile::reconcile_user_presets(reconcile::by_id(*old_list), reconcile::by_id(*new_list),
                                           *user, *info);
}

std::expected<ReconcileReport, BundleError> apply_update(BundleContext& ctx,
                                                         const requests::ApplyInputs& inputs) {
  auto guard = lock::acquire_apply_lock(ctx.db, "bundle.apply_update#" + inputs.bundle_id);
  if (!guard) return std::unexpected(guard.error());
  PresetsHold presets(ctx);
  auto row = find_staged_bundle(*ctx.db, inputs.bundle_id);
  if (!row) return std::unexpected(row.error());
  if (auto r = check_row_names(*row); !r) return std::unexpected(r.error());
  // Checked under the lock, which every staging takes too: the files cannot change after this.
  if (auto r = check_staged_content(
          layout::staging_dir(ctx.root, row->vendor_id, row->installed_version), *row);
      !r) {
    return std::unexpected(r.error());
  }
  Steps steps{ctx, *row, inputs, std::nullopt};
  auto report = steps.run();
  if (!report) {
    // A row still staged failed at its first write and nothing changed.
    if (!find_staged_bundle(*ctx.db, inputs.bundle_id)) steps.settle(report.error(), *guard);
    return std::unexpected(report.error());
  }
  presets.reload("bundle.apply_update");
  ctx.events.send(
      to_event({applied_event(row->vendor_id, row->installed_version, inputs.bundle_id, *report)}));
  // Under the lock: a purge must never remove the snapshot a rollback is restoring.
  (void)snapshot::purge_snapshots(ctx.root, flows::kPurgeKeep, flows::kPurgeDays);
  return report;
}

}  // namespace profile::bundle::apply
