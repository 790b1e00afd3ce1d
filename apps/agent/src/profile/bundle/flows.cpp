/*
 * Restores a snapshot over the profile root or stages a signed bundle from two local files, and
 * compares versions. Both flows take the apply lock first and keep it until they return, and both
 * publish one event once their change is in place; an early return on failure sends none. Rollback
 * saves the present state before it restores anything, and import verifies the signature before it
 * unpacks anything.
 */
#include "profile/bundle/flows.hpp"

#include <sys/stat.h>

#include <charconv>

#include "base/caller_files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/extract.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/presets_hold.hpp"
#include "profile/bundle/records.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "profile/bundle/trust.hpp"
#include "profile/bundle/trust_manifest.hpp"
#include "record/record.hpp"

namespace profile::bundle::flows {

namespace fs = std::filesystem;

namespace {

void send(BundleContext& ctx, BundleEventRecord event) {
  ctx.events.send(to_event(std::move(event)));
}

// A regular file of at most `cap` bytes, read whole.
std::expected<std::string, std::string> read_capped(const std::string& path, std::uint64_t cap) {
  try {
    auto file = base::CallerFile::open(path);
    if (file.size() > cap) {
      return std::unexpected(path + ": size " + std::to_string(file.size()) + " > cap " +
                             std::to_string(cap));
    }
    return file.read_head(static_cast<std::size_t>(cap));
  } catch (const base::CallerFileError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Walks both versions one part at a time and stops at the first difference. `1.10` against `1.9`:
// 1 equals 1, then 10 > 9 as numbers, so the answer is true, where text order would say false.
// Running out together means equal, hence true.
bool version_at_least(std::string_view agent, std::string_view min) {
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  auto number = [](std::string_view p, std::uint64_t& out) {
    if (p.empty()) return false;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out);
    // from_chars stops quietly at the first non-digit, so `2b` would count as 2 without the end
    // check. A part too large for 64 bits fails as well and is compared as text.
    return ec == std::errc() && end == p.data() + p.size();
  };
  bool more_a = !agent.empty(), more_b = !min.empty();
  while (more_a || more_b) {
    // `1.2` against `1.2.0` is false: a missing part ranks below even a 0.
    if (!more_a) return false;
    if (!more_b) return true;
    std::string_view a = next(agent), b = next(min);
    std::uint64_t na = 0, nb = 0;
    if (number(a, na) && number(b, nb)) {
      if (na != nb) return na > nb;
    } else if (a != b) {
      return a > b;
    }
    more_a = !agent.empty();
    more_b = !min.empty();
  }
  return true;
}

std::expected<void, BundleError> rollback(BundleContext& ctx, std::string_view snapshot_name) {
  std::string name(snapshot_name);
  auto guard = lock::acquire_apply_lock(ctx.db, "bundle.rollback#" + name);
  if (!guard) return std::unexpected(guard.error());
  // Declared after the lock guard, so it is destroyed first and the hold ends while the lock is
  // still held.
  PresetsHold presets(ctx);
  if (!snapshot::is_listed_snapshot(ctx.root, name)) {
    return std::unexpected(BundleError::io("snapshot " + name + " not found"));
  }
  fs::path target = ctx.root / "snapshots" / name;
  auto pre = snapshot::create_snapshot(ctx.root, ctx.root / "snapshots",
                                       requests::SnapshotManifest{"bundle_rollback_pre", {}, {}});
  if (!pre) return std::unexpected(pre.error());
  fs::path renamed = pre->snapshot_path;
  renamed += ".pre_rollback";
  std::error_code ec;
  fs::rename(pre->snapshot_path, renamed, ec);
  if (ec) return std::unexpected(layout::io_error(pre->snapshot_path, ec));
  std::string pre_name = base::utf8_lossy(renamed.filename().string());
  // Failures up to here return before the restore begins. If the restore itself fails, the store
  // is not reloaded, no event goes out and this flow does not remove the state saved above.
  if (auto r = snapshot::restore_snapshot(ctx.root, target, false); !r) return r;
  presets.reload("bundle.rollback");
  send(ctx, {BundleRolledBack{name, pre_name}});
  // Purged under the lock: a purge outside it could remove a snapshot another rollback restores.
  (void)snapshot::purge_snapshots(ctx.root, kPurgeKeep, kPurgeDays);
  return {};
}

std::expected<Imported, std::string> import_local(BundleContext& ctx, const std::string& tar_path,
                                                  const std::string& sig_path) {
  auto guard = lock::acquire_apply_lock(ctx.db, "bundle.import_local#" + base::new_ulid());
  if (!guard) return std::unexpected(guard.error().text());
  auto archive = read_capped(tar_path, kLocalArchiveCap);
  if (!archive) return std::unexpected(archive.error());
  auto sig_text = read_capped(sig_path, kSignatureCap);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = record::from_text<requests::BundleSig>(*sig_text);
  if (!sig) return std::unexpected(sig.error().text());
  auto now = trust::bundle_clock_now();
  auto verified = trust::verify_signed(trust::envelope_of(*sig), requests::KeyRole::VendorBundle,
                                       trust::baked_trust_store(), now, ctx.revocations().key_ids);
  if (!verified) return std::unexpected(verified.error().text());
  const auto& msg = sig->signed_message;
  // These two become folder names, and the resulting path is handed to remove_all, so a value such
  // as `..` has to be turned away first.
  if (!layout::is_safe_segment(msg.vendor_id) || !layout::is_safe_segment(msg.bundle_version)) {
    return std::unexpected("io: vendor id or bundle version is not a plain folder name");
  }
  fs::path staging = layout::staging_dir(ctx.root, msg.vendor_id, msg.bundle_version);
  std::error_code ec;
  // Clears what an earlier attempt for the same vendor and version left, since extraction removes
  // no old files; a missing folder is no error.
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directories(staging, ec);
  if (ec) return std::unexpected(staging.string() + ": " + ec.message());
  auto extracted = extract::extract_bundle(*archive, staging);
  if (!extracted) return std::unexpected(extracted.error().text());
  // The signed message carries the hash of the canonical archive, not of the file given, so the
  // same members compressed differently still match. On a mismatch no row is inserted, though the
  // unpacked files stay in staging until the next attempt clears them.
  const auto digest = base::sha256(extracted->content_archive);
  std::string hash = base::to_hex(digest);
  if (hash != msg.content_hash) return std::unexpected("content_hash mismatch (sig vs local)");
  auto id = store::insert_staged_bundle(*ctx.db, {msg.vendor_id, msg.bundle_version, hash,
                                                  "local://" + tar_path, std::nullopt, now, true});
  if (!id) return std::unexpected(id.error().text());
  send(ctx, {BundleAvailable{msg.vendor_id, msg.bundle_version, *id}});
  return Imported{msg.vendor_id, msg.bundle_version, *id};
}

}  // namespace profile::bundle::flows
