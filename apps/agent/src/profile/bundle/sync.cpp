/*
 * Polls the bundle service and stages bundles that are newer than what each vendor has had so far.
 * A pass of run_poller goes from the keys document to the index and then to the vendors; the keys
 * document supplies the revocations used to check the index and each bundle signature. stage_one
 * downloads under the apply lock, verifies, records a row through the store and sends an event.
 * BundleContext carries the shared state: the database, the accepted revocations, the off switch
 * and the wake signal.
 */
#include "profile/bundle/sync.hpp"

#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/spawn.hpp"
#include "profile/bundle/client.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/extract.hpp"
#include "profile/bundle/flows.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/records.hpp"
#include "profile/bundle/store.hpp"
#include "profile/bundle/trust_manifest.hpp"
#include "record/record.hpp"

namespace profile::bundle::sync {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr base::log::Logger kLog("profile::bundle::sync");
constexpr const char* kArchiveName = "bundle.tar.zst";

// Runs the work on the blocking pool and resumes the coroutine with its result. Without a pool it
// runs inline and blocks the calling thread until done.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_io(SyncContext& ctx, F& work) {
  if (!ctx.blocking) co_return work();
  auto result = co_await base::run_blocking(*ctx.blocking, work);
  co_return result;
}

void send(BundleContext& b, BundleEventRecord event) { b.events.send(to_event(std::move(event))); }

std::int64_t secs(std::chrono::seconds d) { return static_cast<std::int64_t>(d.count()); }

// The keys document must be current and no older than the one already accepted, so a replayed
// old document cannot bring a revoked key back.
std::expected<void, std::string> check_keys_freshness(const requests::KeysPayload& keys,
                                                      const Revocations& last,
                                                      const record::DateTime& now) {
  // A document that expires exactly now still passes.
  if (keys.valid_until < now) {
    return std::unexpected("keys document expired at " + keys.valid_until.to_rfc3339());
  }
  // Skipped until a first document has been accepted. An equal issue time passes, as it must: the
  // same document comes back on later passes until a new one is issued.
  if (last.issued_at && keys.issued_at < *last.issued_at) {
    return std::unexpected("keys document issued at " + keys.issued_at.to_rfc3339() +
                           " is older than the last accepted (" + last.issued_at->to_rfc3339() +
                           ")");
  }
  return {};
}

// Replaces the wall time, so that the poller judges expiry by the trust module's clock; everything
// else is inherited from base::Clock.
class BundleClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return trust::bundle_clock_now().time_point();
  }
};

}  // namespace

// One shared instance, made on the first call; the language runs this initialisation once even
// when several threads call together.
std::shared_ptr<const base::Clock> bundle_clock() {
  static const auto clock = std::make_shared<const BundleClock>();
  return clock;
}

// Compares with half the cap before doubling, so the multiplication cannot overflow. Were the cap
// 60 s, 20 would give 40 and 31 would give 60 directly.
std::chrono::seconds next_backoff(std::chrono::seconds d) {
  if (d.count() > kBackoffCap.count() / 2) return kBackoffCap;
  return std::min(d * 2, kBackoffCap);
}

// The parameters are taken by value because the coroutine's frame keeps them across its
// suspensions, where references to a caller's objects could dangle. The apply lock is taken first
// and held to the end; the row is written after all checks have passed, so a failure before that
// leaves the vendor's mark as it was.
asio::awaitable<std::expected<std::string, BundleError>> stage_one(
    std::shared_ptr<SyncContext> ctx, requests::IndexVendor vendor, record::DateTime now,
    std::vector<std::string> revoked) {
  BundleContext& b = *ctx->bundles;
  const std::string& version = vendor.latest_bundle_version;
  // Both become folders that are removed whole: nothing is touched for a name that escapes.
  if (!layout::is_safe_segment(vendor.vendor_id) || !layout::is_safe_segment(version)) {
    co_return std::unexpected(
        BundleError::io("vendor id or bundle version is not a plain folder name"));
  }
  const fs::path staging = layout::staging_dir(b.root, vendor.vendor_id, version);
  const fs::path archive_file = staging / kArchiveName;

  // The pool's work owns copies of what it reads and hands the lock back in its result: a caller
  // that stops waiting frees its frame while the work may still run.
  using Prepared = std::expected<std::optional<lock::ApplyLockGuard>, BundleError>;
  auto prepare = [db = b.db, vendor_id = vendor.vendor_id, staging]() -> Prepared {
    // Taken before the folder is emptied, so that files another holder of the lock is working on
    // are not deleted.
    auto acquired = lock::acquire_apply_lock(db, "sync.stage_one#" + vendor_id);
    if (!acquired) return std::unexpected(acquired.error());
    std::optional<lock::ApplyLockGuard> held(std::move(*acquired));
    std::error_code ec;
    // What an earlier attempt left behind would otherwise mix with this bundle's files. A folder
    // that does not exist yet is no error.
    fs::remove_all(staging, ec);
    if (!ec) fs::create_directories(staging, ec);
    if (ec) return std::unexpected(layout::io_error(staging, ec));
    return held;
  };
  auto prepared = co_await off_io(*ctx, prepare);
  if (!prepared) co_return std::unexpected(prepared.error());
  // Not read again, but it must stay: its lifetime keeps the apply lock held across the download,
  // the checks and the insert.
  const std::optional<lock::ApplyLockGuard> guard = std::move(*prepared);

  // The archive goes to disk and the signature to memory. Files left by a failure from here on are
  // cleared by the next attempt for the same vendor and version.
  auto downloaded = co_await client::download_bundle(ctx->lumen, vendor.bundle_url, archive_file);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  auto sig_bytes = co_await client::fetch_sig(ctx->lumen, vendor.signature_url);
  if (!sig_bytes) co_return std::unexpected(sig_bytes.error());

  // Captures ctx as a shared_ptr, so the database and trust data stay alive while the pool works,
  // even if the coroutine is gone.
  auto check_and_record = [ctx, vendor, staging, archive_file, now, revoked = std::move(revoked),
                           sig_text =
                               std::move(*sig_bytes)]() -> std::expected<std::string, BundleError> {
    const BundleContext& b = *ctx->bundles;
    const std::string& version = vendor.latest_bundle_version;
    auto archive = layout::read_file(archive_file, client::kDownloadCap);
    if (!archive) return std::unexpected(archive.error());
    auto sig = record::from_text<requests::BundleSig>(sig_text);
    if (!sig)
      return std::unexpected(BundleError::signature_invalid("parse .sig: " + sig.error().text()));
    // The signature covers a message that names the content hash, not the archive itself. The
    // downloaded bytes are tied to it by the hash comparison further down, so neither check is
    // enough alone.
    auto verified = trust::verify_signed(trust::envelope_of(*sig), requests::KeyRole::VendorBundle,
                                         ctx->trust, now, revoked);
    if (!verified) return std::unexpected(verified.error());
    auto extracted = extract::extract_bundle(*archive, staging);
    if (!extracted) return std::unexpected(extracted.error());
    // Computed locally from the content archive that extraction returned; the signed message and
    // the index must then both agree with it.
    std::string hash = base::sha256_hex(extracted->content_archive);
    if (hash != sig->signed_message.content_hash) {
      return std::unexpected(
          BundleError::signature_invalid("content_hash mismatch (sig vs local)"));
    }
    // The index is signed under another key role. A bundle with a valid signature that is not the
    // one the index announced, such as a different build of the same version, is refused here.
    if (hash != vendor.content_hash) {
      return std::unexpected(
          BundleError::signature_invalid("content_hash mismatch (index vs local)"));
    }
    // Must come before the insert, which raises the vendor's highest version: the poller would
    // then skip this version, and an agent updated later would not be offered it again.
    if (!flows::version_at_least(b.agent_version, vendor.min_client_version)) {
      return std::unexpected(
          BundleError::client_too_old(vendor.min_client_version, b.agent_version));
    }
    // No snapshot exists at staging time, so its path is empty. The publication time comes from
    // the index, and signature_ok can be true because the code above returns on a failed
    // verification.
    return store::insert_staged_bundle(*b.db, {vendor.vendor_id, version, hash, vendor.bundle_url,
                                               std::nullopt, vendor.bundle_published_at, true});
  };
  auto id = co_await off_io(*ctx, check_and_record);
  if (!id) co_return std::unexpected(id.error());
  // Sent after the row is written, so whoever receives the event can look up its id.
  send(b, {BundleAvailable{vendor.vendor_id, version, *id}});
  co_return std::move(*id);
}

// Loops until an exception ends it; expected failures are logged and retried after a pause. The
// idle waits at the top and the bottom are given sync_wake, while the waits after a failure or a
// stale index get nullptr, so a wake does not shorten them.
asio::awaitable<void> run_poller(std::shared_ptr<SyncContext> ctx) {
  BundleContext& b = *ctx->bundles;
  std::chrono::seconds backoff = kInitialBackoff;
  bool disabled_announced = false;
  // One failure of a fetch, a signature or a payload: warn, double the back-off (the caller
  // sleeps). A payload that verified but does not read is retried no sooner, or the same
  // document would be fetched again at once.
  auto fail_pass = [&](std::string_view message, const std::string& error, bool payload = false) {
    if (payload) {
      kLog.warn(message, {{"error", std::string_view(error)}});
    } else {
      kLog.warn(message, {{"error", std::string_view(error)}, {"backoff_secs", secs(backoff)}});
    }
    // The caller sleeps for the doubled value: if the back-off starts at 30 s and the cap allows
    // it, the first failure waits 60.
    backoff = next_backoff(backoff);
  };
  for (;;) {
    if (b.sync_disabled.load()) {
      // Sends the event once for each time the sync is found switched off; the flag is cleared
      // when a pass finds it on again.
      if (!disabled_announced) {
        send(b, {BundleSyncDisabled{}});
        disabled_announced = true;
      }
      // Every look that finds the sync off says so, at debug level: past this line, nothing was
      // asked of the service for the wake that led here.
      kLog.debug("bundle sync off: nothing checked");
      co_await ctx->clock->sleep_for(kIdleWait, &b.sync_wake);
      continue;
    }
    disabled_announced = false;
    // Taken once per pass, so the keys, the index and each bundle are judged against the same
    // moment however long the downloads take.
    const record::DateTime now = record::DateTime::from_time_point(ctx->clock->wall_now());

    auto keys = co_await client::fetch_keys(ctx->lumen);
    if (!keys) {
      fail_pass("/keys fetch failed", keys.error());
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    // The revocations accepted so far apply to the new keys document as well, so a key that is
    // already revoked cannot sign the document that would lift its revocation.
    Revocations last = b.revocations();
    auto keys_value =
        trust::verify_signed(*keys, requests::KeyRole::Root, ctx->trust, now, last.key_ids);
    if (!keys_value) {
      fail_pass("/keys verify failed", keys_value.error().text());
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    auto keys_payload = record::from_value<requests::KeysPayload>(std::move(*keys_value));
    if (!keys_payload) {
      fail_pass("/keys payload parse failed", keys_payload.error().text(), true);
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    // Must precede set_revocations, or an older document would replace the accepted list.
    if (auto fresh = check_keys_freshness(*keys_payload, last, now); !fresh) {
      fail_pass("/keys verify failed", fresh.error());
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    // Replaces the whole set and keeps the issue time that the next pass compares against.
    b.set_revocations({keys_payload->revoked_key_ids, keys_payload->issued_at});
    const std::vector<std::string> revoked = keys_payload->revoked_key_ids;

    auto index = co_await client::fetch_index(ctx->lumen, ctx->installed);
    if (!index) {
      fail_pass("/index fetch failed", index.error());
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    auto index_value =
        trust::verify_signed(*index, requests::KeyRole::MetaIndex, ctx->trust, now, revoked);
    if (!index_value) {
      fail_pass("/index verify failed", index_value.error().text());
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    auto index_payload = record::from_value<requests::IndexPayload>(std::move(*index_value));
    if (!index_payload) {
      fail_pass("/index payload parse failed", index_payload.error().text(), true);
      co_await ctx->clock->sleep_for(backoff, nullptr);
      continue;
    }
    // An index close to its end counts as stale already. With a margin of 300 s, one valid until
    // now + 299 is passed over and one valid until now + 300 is used.
    const record::DateTime fresh_until{now.seconds + secs(kStaleMargin), now.nanos};
    if (index_payload->valid_until < fresh_until) {
      std::string until = index_payload->valid_until.to_rfc3339();
      kLog.warn("/index stale (within 5min of expiry)", {{"valid_until", std::string_view(until)}});
      // Staleness is not counted as a failure: the back-off starts afresh and the long idle wait
      // is used.
      backoff = kInitialBackoff;
      co_await ctx->clock->sleep_for(kIdleWait, nullptr);
      continue;
    }

    for (const auto& vendor : index_payload->vendors) {
      // A vendor whose state cannot be read is passed over for this pass, and the others still get
      // their turn.
      auto state = store::read_vendor_state(*b.db, vendor.vendor_id);
      if (!state) continue;
      // Byte order: a vendor publishing 1.10 after 1.9 is not fetched (the downgrade guard
      // of the rows orders them the same way).
      if (*state && !(vendor.latest_bundle_version > (*state)->max_seen_for_vendor)) continue;
      // Vendors are staged one after another. A failure is reported for that vendor alone and does
      // not lengthen the back-off; as its mark is not raised, the next pass tries it again.
      auto staged = co_await stage_one(ctx, vendor, now, revoked);
      if (!staged) {
        send(b,
             {BundleFailed{vendor.vendor_id, vendor.latest_bundle_version, staged.error().text()}});
        kLog.warn("stage_one failed",
                  {{"error", std::string_view(staged.error().text())},
                   {"vendor_id", std::string_view(vendor.vendor_id)},
                   {"bundle_version", std::string_view(vendor.latest_bundle_version)}});
      }
    }
    backoff = kInitialBackoff;
    co_await ctx->clock->sleep_for(kIdleWait, &b.sync_wake);
  }
}

// The strand keeps the poller's steps from running concurrently when several threads serve the
// io_context. The completion handler logs the exception that ended the loop and does not start it
// again.
void start_poller(asio::io_context& io, std::shared_ptr<SyncContext> ctx) {
  base::spawn(asio::make_strand(io), run_poller(std::move(ctx)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      kLog.error("bundle sync poller ended", {{"error", std::string_view(ex.what())}});
    } catch (...) {
      kLog.error("bundle sync poller ended");
    }
  });
}

}  // namespace profile::bundle::sync
