// The sync poller against the fake Lumen service: staging, every refusal, the back-off, the
// switch and the stale index, with an injected clock and pauses.
#include "profile/bundle/sync.hpp"

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "base/spawn.hpp"
#include "core/db.hpp"
#include "http/client.hpp"
#include "profile/bundle/client.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/store.hpp"
#include "profile/profile_testing.hpp"
#include "support/fake_lumen.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = profile::bundle;
namespace sync = profile::bundle::sync;
using nlohmann::json;

// Both sides of the tests draw on this folder: the fake service signs with its keys, and the
// poller's trust store is loaded from the manifest beside them.
const fs::path kKeys = fs::path(AGENT_SOURCE_DIR) / "tests/support/lumen/keys";
// A member path the unpacker accepts; the refusal test contrasts it with `../x.json`, which is not
// allow-listed.
const std::string kSyncPreset = "process/0f8fad5b-d9cb-469f-a165-70867728950e.json";

record::DateTime sync_at(std::string_view text) { return *record::DateTime::parse_rfc3339(text); }

// The buffer starts at zstd's worst-case size, so the one-shot compression at level 3 cannot run
// out of room, and is then cut to the bytes written.
std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// A bundle of `members` as the service would publish it, with its true content hash.
support::LumenBundle bundle(std::string vendor, std::string version,
                            std::vector<pb::ArchiveEntry> members = {{"index.json", "{}"},
                                                                     {kSyncPreset, "{\"x\":1}"}}) {
  std::string tar = *pb::write_tar(members);
  support::LumenBundle b;
  b.vendor_id = std::move(vendor);
  b.version = std::move(version);
  b.archive = zstd(tar);
  // The hash covers the uncompressed tar, not the zstd bytes that are served, so changing the
  // compression level leaves it the same.
  b.content_hash = base::sha256_hex(tar);
  return b;
}

// Thrown out of a pause to end `run_poller`, whose loop has no exit of its own; the completion
// handler in `run` swallows it.
struct Stop {};
// One pause as the poller asked for it. `wakeable` records whether a wake was passed along, which
// tells the idle wait from a stale-index wait of the same 3600 seconds.
struct Pause {
  std::int64_t secs;
  bool wakeable;
  bool operator==(const Pause&) const = default;
};
// Makes a failed comparison readable: a wakeable hour prints as `3600w`, a back-off as `600`.
std::ostream& operator<<(std::ostream& os, const Pause& p) {
  return os << p.secs << (p.wakeable ? "w" : "");
}

// The poller's clock: wall time the test sets, and pauses the test sees whole and ends at once.
class StepClock final : public base::Clock {
 public:
  // Asked on each `wall_now`, so a test that moves the time between runs needs no new clock.
  std::function<record::DateTime()> wall;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds d, base::Wake* wake)> pause;

  std::chrono::system_clock::time_point wall_now() const override { return wall().time_point(); }
  // Fractions of a second are dropped by the cast; a null `wake` reaches the callback unchanged
  // and means the pause cannot be cut short.
  boost::asio::awaitable<void> sleep_for(duration d, base::Wake* wake) const override {
    return pause(std::chrono::duration_cast<std::chrono::seconds>(d), wake);
  }
};

// Wires a real poller to a fake service, a temporary database and a stepped clock. A test
// publishes bundles, calls `run` for a number of pauses, then reads the events, the rows and the
// recorded pauses.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    bundles_ = std::make_shared<pb::BundleContext>();
    bundles_->root = dir_.path() / "profiles";
    bundles_->db = db::shared(profile::testing::open_db(dir_.path()));
    bundles_->agent_version = "0.1.38";
    bundles_->sync_disabled.store(false);
    // Subscribed before any run, so the events of the first pass are already being collected.
    events_ = bundles_->events.subscribe();
    ctx_ = std::make_shared<sync::SyncContext>();
    ctx_->bundles = bundles_;
    ctx_->lumen = {lumen_.base_url(), std::make_shared<http::Client>(io_)};
    ctx_->trust = *pb::trust::load_trust_manifest(base::read_file(kKeys / "test_manifest.json"));
    auto clock = std::make_shared<StepClock>();
    clock->wall = [this] { return now_; };
    // This lambda is a coroutine, and its captures live in the closure, not in the coroutine
    // frame. Storing it in the clock, which `ctx_` holds, keeps `this` reachable while a pause is
    // running.
    clock->pause = [this](std::chrono::seconds d,
                          base::Wake* wake) -> boost::asio::awaitable<void> {
      pauses_.push_back({static_cast<std::int64_t>(d.count()), wake != nullptr});
      if (wake) wake->take();
      // Runs after the pause is recorded and before the stop check, so the count includes this
      // pause and a script changed here takes effect from the next pass.
      if (on_pause_) on_pause_(pauses_.size());
      if (pauses_.size() >= stop_after_) throw Stop{};
      co_return;
    };
    ctx_->clock = clock;
  }
  // Runs the poller until it has paused `n` more times.
  void run(std::size_t n) {
    // `pauses_` is not cleared between runs, so the limit is an absolute count: after one earlier
    // pause, `run(1)` stops at the second.
    stop_after_ = pauses_.size() + n;
    // Each call spawns a fresh poller over the same context, so what later runs remember comes
    // from the context and the database.
    base::spawn(boost::asio::make_strand(io_), sync::run_poller(ctx_), [](std::exception_ptr) {});
    io_.run();
    // `run` leaves the context stopped once it is out of work; without the restart the next call
    // would return at once.
    io_.restart();
  }
  // Takes what is queued without waiting, so a second call sees only what was sent since the
  // first.
  std::vector<json> drain() {
    std::vector<json> out;
    for (auto e = events_.try_recv(); e.status == base::RecvStatus::Value; e = events_.try_recv()) {
      out.push_back(e.value->value);
    }
    return out;
  }
  // Maps vendor to reason. It drains the whole channel, so events of other kinds are lost to later
  // calls, and a vendor that failed twice keeps its last reason.
  std::map<std::string, std::string> failures() {
    std::map<std::string, std::string> out;
    for (const auto& e : drain()) {
      if (e["kind"] == "failed") out[e["vendor_id"]] = e["reason"];
    }
    return out;
  }
  std::size_t rows() { return pb::store::list_installed_bundles(*bundles_->db)->size(); }

  // The order of these members matters. They are destroyed in reverse, so the contexts holding the
  // HTTP client and the database go before `io_` and the directory those two use.
  db::testing::TempDir dir_;
  support::FakeLumen lumen_{kKeys};
  boost::asio::io_context io_;
  std::shared_ptr<pb::BundleContext> bundles_;
  std::shared_ptr<sync::SyncContext> ctx_;
  base::Receiver<core::BundleEvent> events_;
  // Inside the vendor key's validity window; the key-window test moves it past the end.
  record::DateTime now_ = sync_at("2026-06-01T00:00:00Z");
  std::vector<Pause> pauses_;
  std::size_t stop_after_ = 0;
  std::function<void(std::size_t)> on_pause_;  // told the number of pauses so far
};

TEST_F(Sync, StagesANewerBundleOnceAndAnnouncesIt) {
  lumen_.publish(bundle("vantrel", "2026.11"));
  run(1);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  auto listed = *pb::store::list_installed_bundles(*bundles_->db);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(events[0], (json{{"bundle_id", listed[0].id},
                             {"bundle_version", "2026.11"},
                             {"kind", "available"},
                             {"vendor_id", "vantrel"}}));
  EXPECT_EQ(listed[0].apply_state, pb::BundleApplyState::Staged);
  EXPECT_EQ(listed[0].source_url, lumen_.url("/bundles/vantrel/2026.11.tar.zst"));
  EXPECT_EQ(base::read_file(bundles_->root / ".staging/vantrel/2026.11" / kSyncPreset),
            "{\"x\":1}");
  EXPECT_EQ(pauses_, (std::vector<Pause>{{3600, true}}));
  // Seen: the next pass asks for the index only.
  run(1);
  // The count spans both passes, so downloading the known bundle again would raise it above 2.
  EXPECT_EQ(lumen_.count("/bundles/"), 2u);
  EXPECT_EQ(rows(), 1u);
  // Nothing is held once the pass is over.
  EXPECT_TRUE(pb::lock::acquire_apply_lock(bundles_->db, "test"));
}

// A caller that stops waiting while its staging work is still queued on the pool: the work
// runs later, after the caller's frame is gone, and must neither touch that frame nor leave the
// apply lock it takes held.
TEST_F(Sync, StagingWorkOutlivesACallerThatStopsWaiting) {
  // With a single thread, everything posted after the gate stays queued until the gate opens.
  boost::asio::thread_pool pool(1);
  ctx_->blocking = &pool;
  std::promise<void> gate;
  boost::asio::post(pool, [opened = gate.get_future()] { opened.wait(); });

  requests::IndexVendor vendor;
  vendor.vendor_id = "vantrel";
  vendor.latest_bundle_version = "2026.11";
  boost::asio::cancellation_signal cancel;
  std::optional<std::string> ended;
  base::spawn(
      boost::asio::make_strand(io_), sync::stage_one(ctx_, vendor, now_, {}),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr e, std::expected<std::string, pb::BundleError>) {
            try {
              if (e) std::rethrow_exception(e);
              ended = "finished";
            } catch (const boost::system::system_error& error) {
              ended = error.code() == boost::asio::error::operation_aborted ? "aborted" : "other";
            }
          }));
  // Runs what is ready without blocking: `stage_one` advances until it waits for the pool, where
  // the gate holds its work back, so `ended` is still empty.
  io_.poll();
  ASSERT_FALSE(ended);
  // Ends the caller while its work is still queued; the next poll delivers the abort to the
  // handler.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_EQ(ended, "aborted");
  io_.restart();

  gate.set_value();
  // Joining waits for the queued staging work, which therefore runs entirely after the caller has
  // been told `aborted`.
  pool.join();
  // The pool is local to this test while `ctx_` belongs to the fixture, so the pointer is cleared
  // before the pool goes away.
  ctx_->blocking = nullptr;
  // The folder proves the queued work did run and was not dropped, which gives the lock check
  // below its meaning.
  EXPECT_TRUE(fs::is_directory(bundles_->root / ".staging/vantrel/2026.11"));
  EXPECT_TRUE(pb::lock::acquire_apply_lock(bundles_->db, "test"));
}

TEST_F(Sync, EachRefusalFailsItsVendorAloneWithItsReason) {
  auto sig_mismatch = bundle("sigmismatch", "1");
  // Only the signed hash is wrong here; the index and the archive still agree.
  sig_mismatch.sig_content_hash = std::string(64, '0');
  auto index_mismatch = bundle("indexmismatch", "1");
  // The true hash is copied to the signature before the index value is overwritten. In the other
  // order both would be wrong, and the case would no longer isolate the index.
  index_mismatch.sig_content_hash = index_mismatch.content_hash;
  index_mismatch.content_hash = std::string(64, '0');
  auto too_old = bundle("tooold", "1");
  too_old.min_client_version = "0.2.0";
  auto numeric = bundle("numeric", "1");
  numeric.min_client_version = "0.1.4";  // 0.1.38 is newer, whatever the bytes say
  auto escaping = bundle("../x", "1");
  auto hostile = bundle("hostile", "1", {{"../x.json", "{}"}});
  auto meta_signed = bundle("metasigned", "1");
  // The expected error comes from the signature check itself, not from the role check, so the key
  // named in the envelope is a trusted vendor key that did not make this signature.
  meta_signed.signing_key = "meta";
  auto oversized = bundle("oversized", "1");
  for (const auto& b : {sig_mismatch, index_mismatch, too_old, numeric, escaping, hostile,
                        meta_signed, oversized}) {
    lumen_.publish(b);
  }
  support::TestHttpResponse big;
  // One byte over the cap of 67108864, which is 64 * 1024 * 1024. The stated length alone causes
  // the refusal, so no body of that size is needed.
  big.headers = {{"Content-Length", "67108865"}};
  big.close_without_reply = false;
  lumen_.script("/bundles/oversized/1.tar.zst", big);
  run(1);
  auto failed = failures();
  EXPECT_EQ(failed["sigmismatch"], "signature invalid: content_hash mismatch (sig vs local)");
  EXPECT_EQ(failed["indexmismatch"], "signature invalid: content_hash mismatch (index vs local)");
  EXPECT_EQ(failed["tooold"], "client too old (bundle requires >= 0.2.0, agent is 0.1.38)");
  EXPECT_EQ(failed["../x"], "io: vendor id or bundle version is not a plain folder name");
  EXPECT_EQ(failed["hostile"], "tarball invalid: path not allow-listed: ../x.json");
  EXPECT_EQ(failed["metasigned"],
            "signature invalid: ed25519: signature does not verify with this key");
  EXPECT_EQ(failed["oversized"], "tarball invalid: size cap 67108864 < content-length 67108865");
  // Uses `contains` because `[]` would insert an empty entry for this vendor and spoil the size
  // check below.
  EXPECT_FALSE(failed.contains("numeric"));
  // Eight bundles less the accepted one. The lookups above already create any missing entry, so
  // this line catches additional failures, while the reason checks catch absent ones.
  EXPECT_EQ(failed.size(), 7u);
  EXPECT_EQ(rows(), 1u);
  // Where `.staging/../x` would land if the vendor id were used as a path unchecked.
  EXPECT_FALSE(fs::exists(bundles_->root / "x"));
  EXPECT_FALSE(fs::exists(bundles_->root / ".staging/x"));
  EXPECT_FALSE(fs::exists(bundles_->root / ".staging/oversized/1/bundle.tar.zst"));
  // The bad vendor id is refused before anything is requested for it.
  EXPECT_EQ(lumen_.count("/bundles/../"), 0u);
  EXPECT_EQ(pauses_, (std::vector<Pause>{{3600, true}}));  // the pass still ends normally
}

TEST_F(Sync, KeyWindowsRevocationsAndTheLockAreHonoured) {
  lumen_.publish(bundle("vantrel", "2026.11"));
  // The vendor key's window has closed.
  now_ = sync_at("2027-01-01T00:00:00Z");
  run(1);
  EXPECT_EQ(failures()["vantrel"],
            "signature invalid: key vantrel-vendor-key-1 not trusted for role VendorBundle");
  now_ = sync_at("2026-06-01T00:00:00Z");
  // Another bundle operation holds the lock; the vendor is retried on a later pass.
  {
    auto held = pb::lock::acquire_apply_lock(bundles_->db, "bundle.apply_update#x");
    ASSERT_TRUE(held);
    // The same version is tried again although it failed in the previous run: a failure does not
    // mark a bundle as seen.
    run(1);
    EXPECT_EQ(failures()["vantrel"], "busy: another bundle operation is in progress");
  }
  lumen_.set_revoked({"vantrel-vendor-key-1"});
  lumen_.set_keys_issued_at("2026-02-01T00:00:00Z");
  run(1);
  EXPECT_EQ(failures()["vantrel"], "signing key revoked: vantrel-vendor-key-1");
  EXPECT_EQ(bundles_->revocations().key_ids, std::vector<std::string>{"vantrel-vendor-key-1"});
  // A replayed older keys document cannot lift the revocation.
  lumen_.set_revoked({});
  lumen_.set_keys_issued_at("2026-01-15T00:00:00Z");
  run(1);
  // The document of 15 January is older than the accepted one of 1 February, so the pass counts as
  // a failed fetch and takes the first back-off step instead of the idle wait.
  EXPECT_EQ(pauses_.back(), (Pause{600, false}));
  EXPECT_EQ(bundles_->revocations().key_ids, std::vector<std::string>{"vantrel-vendor-key-1"});
  // Newer than the accepted document, so its empty list does replace the revocations and the
  // bundle can be staged.
  lumen_.set_keys_issued_at("2026-03-01T00:00:00Z");
  run(1);
  // Also covers the replay pass, whose events were not drained: it failed as a whole without
  // blaming a vendor.
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(rows(), 1u);
}

TEST_F(Sync, FailedFetchesBackOffUpToAnHourAndAFullPassResetsIt) {
  support::TestHttpResponse unavailable;
  unavailable.status = 503;
  lumen_.script("/profiles/v1/keys", unavailable);
  // The keys recover after the sixth pause, so pass seven completes and resets the back-off; the
  // index then breaks, so pass eight starts again from the first step.
  on_pause_ = [&](std::size_t n) {
    if (n == 6) lumen_.clear_script("/profiles/v1/keys");
    if (n == 7) lumen_.script("/profiles/v1/index", unavailable);
  };
  std::vector<std::string> lines;
  base::log::set_sink_for_testing(
      [](std::string_view line, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(line);
      },
      &lines);
  run(8);
  // Removed before `lines` goes out of scope, since the sink holds a raw pointer to it.
  base::log::set_sink_for_testing(nullptr, nullptr);
  // From 300 the wait doubles before each pause: 600, 1200, 2400, then 4800 cut to 3600, where it
  // stays until the full pass.
  EXPECT_EQ(pauses_, (std::vector<Pause>{{600, false},
                                         {1200, false},
                                         {2400, false},
                                         {3600, false},
                                         {3600, false},
                                         {3600, false},
                                         {3600, true},
                                         {600, false}}));
  // The warnings tell the back-off before it doubles.
  std::vector<std::string> reported;
  for (const auto& line : lines) {
    json fields = json::parse(line)["fields"];
    // Other log lines may be captured too; only those carrying a back-off are compared.
    if (fields.contains("backoff_secs")) {
      reported.push_back(fields["message"].get<std::string>() + " " +
                         fields["backoff_secs"].dump());
    }
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("/keys fetch failed 300", "/keys fetch failed 600",
                                               "/keys fetch failed 1200", "/keys fetch failed 2400",
                                               "/keys fetch failed 3600", "/keys fetch failed 3600",
                                               "/index fetch failed 300"));
}

TEST_F(Sync, AnUnreadablePayloadBacksOffToo) {
  // Signed correctly, but no index.
  json payload = {{"schema_version", 1}};
  support::TestHttpResponse index;
  index.body = json{
      {"signing_key_id", "vantrel-meta-key-1"},
      {"ed25519_sig_b64", lumen_.sign("meta", payload.dump())},
      {"payload",
       payload}}.dump();
  lumen_.script("/profiles/v1/index", index);
  // The signature holds, so the pass fails on reading the payload as an index. The second failure
  // doubles the wait just as a failed fetch would.
  run(2);
  EXPECT_EQ(pauses_, (std::vector<Pause>{{600, false}, {1200, false}}));
}

TEST_F(Sync, AStaleIndexWaitsAnHourWithoutStaging) {
  lumen_.publish(bundle("vantrel", "2026.11"));
  // Leaves 299 seconds at the test's time, one less than `kStaleMargin`.
  lumen_.set_index_valid_until("2026-06-01T00:04:59Z");
  run(1);
  EXPECT_EQ(pauses_.back(), (Pause{3600, false}));
  EXPECT_EQ(rows(), 0u);
  lumen_.set_index_valid_until("2026-06-01T00:05:00Z");  // exactly the margin: still fresh
  run(1);
  EXPECT_EQ(pauses_.back(), (Pause{3600, true}));
  EXPECT_EQ(rows(), 1u);
}

TEST_F(Sync, SwitchedOffItAnnouncesOnceAndNeverAsks) {
  bundles_->sync_disabled.store(true);
  // Three pauses in one run, so the single event checked below shows that the announcement is not
  // repeated on each pass.
  run(3);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"kind", "sync_disabled"}}));
  // These waits are wakeable, so a wake can end one early instead of leaving the poller asleep for
  // the hour.
  EXPECT_EQ(pauses_, (std::vector<Pause>{{3600, true}, {3600, true}, {3600, true}}));
  EXPECT_TRUE(lumen_.requests().empty());
}

TEST(LumenClient, JoinsUrlsAndEncodesTheInstalledQuery) {
  // The base ends in a slash and the path has none in front; exactly one separates them in the
  // result.
  EXPECT_EQ(*pb::client::join("http://127.0.0.1:9/base/", "profiles/v1/keys"),
            "http://127.0.0.1:9/base/profiles/v1/keys");
  // Pairs are joined as `vendor:version` with commas and then encoded, so `:` becomes `%3A` and
  // `,` becomes `%2C`.
  EXPECT_EQ(pb::client::installed_query({{"acme", "1.0"}, {"zeta", "2"}}),
            "installed=acme%3A1.0%2Czeta%3A2");
  EXPECT_EQ(pb::client::installed_query({}), "");
  EXPECT_EQ(sync::next_backoff(std::chrono::seconds(2400)), std::chrono::seconds(3600));
  // Doubling this value would overflow, so the result must be capped without computing the
  // product.
  EXPECT_EQ(sync::next_backoff(std::chrono::seconds::max()), std::chrono::seconds(3600));
}

TEST(LumenClient, DownloadsAgainstTheCapAndReportsRefusedRequests) {
  support::FakeLumen lumen(kKeys);
  boost::asio::io_context io;
  pb::client::LumenClient client{lumen.base_url(), std::make_shared<http::Client>(io)};
  // Kept short because the truncated download below ends only through this timeout.
  client.timeout = std::chrono::seconds(1);
  db::testing::TempDir dir;
  // Scripts one reply, runs the download to its end under a cap of 1000 bytes, and returns either
  // `ok` with the first three bytes on disk or the error text. The references captured by the
  // handler stay valid because `io.run()` finishes before the return.
  auto download = [&](support::TestHttpResponse response) {
    lumen.script("/a", std::move(response));
    std::string outcome;
    base::spawn(boost::asio::make_strand(io),
                pb::client::download_bundle(client, lumen.url("/a"), dir.path() / "a", 1000),
                [&](std::exception_ptr, std::expected<void, pb::BundleError> r) {
                  outcome =
                      r ? "ok " + base::read_file(dir.path() / "a").substr(0, 3) : r.error().text();
                });
    io.run();
    io.restart();
    return outcome;
  };
  // Exactly at the cap, which is still allowed.
  support::TestHttpResponse exact;
  exact.body = std::string(1000, 'z');
  EXPECT_EQ(download(exact), "ok zzz");
  support::TestHttpResponse chunked;  // no length stated: counted as it arrives
  // 600 bytes fit, but the second chunk brings the total to 1001, so the refusal comes in the
  // middle of the transfer.
  chunked.chunks = {std::string(600, 'y'), std::string(401, 'y')};
  EXPECT_EQ(download(chunked), "tarball invalid: size cap 1000 exceeded mid-download");
  support::TestHttpResponse stated;
  stated.body = std::string(1001, 'x');
  EXPECT_EQ(download(stated), "tarball invalid: size cap 1000 < content-length 1001");
  support::TestHttpResponse missing;
  missing.status = 404;
  EXPECT_EQ(download(missing), "io: bundle HTTP 404 Not Found");
  support::TestHttpResponse short_body;  // the connection ends before the stated length
  // 900 is below the cap, so the transfer starts; three bytes arrive and the one-second timeout
  // ends the wait for the rest.
  short_body.headers = {{"Content-Length", "900"}};
  short_body.body = "abc";
  // Only the time the transfer took varies.
  EXPECT_THAT(download(short_body),
              ::testing::MatchesRegex(
                  "io: Operation timed out after [0-9]+ milliseconds with 3 out of 900 bytes "
                  "received"));

  support::TestHttpResponse broken;
  broken.status = 500;
  lumen.script("/s", broken);
  std::string sig;
  base::spawn(boost::asio::make_strand(io), pb::client::fetch_sig(client, lumen.url("/s")),
              [&](std::exception_ptr, std::expected<std::string, pb::BundleError> r) {
                sig = r ? *r : r.error().text();
              });
  io.run();
  // A failed signature fetch is reported as an invalid signature, while a failed bundle download
  // above is an `io` error.
  EXPECT_EQ(sig, "signature invalid: sig HTTP 500 Internal Server Error");
}

}  // namespace
