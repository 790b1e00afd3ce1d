// Figures of a 500-preset signed bundle (machine, process and filament presets of 2-6 KB), stage
// by stage: staging from the loopback fake Lumen (download, signature,
// extraction, content hash, row), the signature check alone, extraction alone, the content hash
// alone; then the apply side on a profile root holding the old vendor presets and 300 user
// presets derived from them: snapshot, reconcile report, and the whole apply_update. Beside
// them: `tar --zstd -xf` of the same archive, and libsodium's crypto_sign_verify_detached of the
// same signed bytes. peak_rss_kib is the process's peak resident size after the benchmark (it
// only grows, so read it in run order).
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <zstd.h>

#include "../common/numbered_uuid.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "base/spawn.hpp"
#include "core/db.hpp"
#include "http/client.hpp"
#include "platform/child_process.hpp"
#include "profile/bundle/apply.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/extract.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/reconcile.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "profile/bundle/sync.hpp"
#include "profile/bundle/trust.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/schema_seeders.hpp"
#include "record/record.hpp"
#include "support/fake_lumen.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = profile::bundle;
constexpr int kPresets = 500;
// Must not exceed kPresets: user preset i inherits from vendor preset i, which has to be on disk.
constexpr int kUserPresets = 300;

// Linux gives ru_maxrss in KiB, so the value needs no conversion. RUSAGE_SELF leaves out child
// processes.
void peak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// The same tag and number must give the same id on each call, since the old vendor files and the
// archive's entries are built separately and share file names only through it.
record::Uuid nth(std::uint8_t tag, std::uint32_t n) { return bench::numbered_uuid(tag, n); }

// Must split the presets just as kind_of does, or a file would lie in a folder that contradicts
// the kind inside it. Of 500 presets, 167 are machine, 167 process and 166 filament.
const char* kind_name(int i) {
  return i % 3 == 0 ? "machine" : i % 3 == 1 ? "process" : "filament";
}
record::PresetKind kind_of(int i) {
  return i % 3 == 0   ? record::PresetKind::Machine
         : i % 3 == 1 ? record::PresetKind::Process
                      : record::PresetKind::Filament;
}

// Builds preset i of the vendor in one of two generations: 0 is what a profile root already holds,
// 1 is what the archive brings. Both have the same id, name and version; only the integer settings
// differ, so setting_7 goes from 7 to 8 while texts and fractions stay as they were.
requests::Preset vendor_preset(int i, int generation) {
  requests::Preset p;
  p.schema_version = 2;
  p.id = nth(0x7a, static_cast<std::uint32_t>(i));
  p.kind = kind_of(i);
  p.source = record::PresetSource::System;
  p.vendor_id = "vantrel";
  p.display_name = "Bench preset " + std::to_string(i);
  p.version = 1;
  p.created_at = record::DateTime::from_unix(1'790'000'000);
  p.updated_at = p.created_at;
  // The size cycles with i through 40, 60, 80, 100 and 120 settings, which spreads the file sizes.
  for (int k = 0; k < 40 + (i % 5) * 20; ++k) {
    std::string key = "setting_" + std::to_string(k);
    // Tested before the division by three, so setting_21, which fits both, is an integer and
    // changes with the generation.
    if (k % 7 == 0) {
      p.values[key] = record::SettingValue(std::int64_t{k + generation});
    } else if (k % 3 == 0) {
      p.values[key] = record::SettingValue(0.1 * k);
    } else {
      p.values[key] = record::SettingValue("value of " + key + " for preset " + std::to_string(i));
    }
  }
  return p;
}

// ZSTD_compressBound gives the worst-case size, so the single call has room enough; the second
// resize cuts the buffer to the length really written.
std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// The inputs the benchmarks share: one archive, kept in memory and as a file, with its hash, its
// signature file, the fake server and the keys to check against. The benchmarks read them and
// write only into their own subfolders of dir.
struct Fixture {
  fs::path dir;
  fs::path archive_file;
  std::string archive;  // zstd-compressed tar
  std::string content_hash;
  std::string sig_text;
  std::unique_ptr<support::FakeLumen> lumen;
  pb::trust::TrustStore trust;

  Fixture() {
    base::log::install(nullptr, "error");
    if (sodium_init() < 0) std::abort();
    // The process id keeps two runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("bench_bundle_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<pb::ArchiveEntry> entries;
    for (int i = 0; i < kPresets; ++i) {
      auto p = vendor_preset(i, 1);
      entries.push_back({std::string(kind_name(i)) + "/" + p.id.to_string() + ".json",
                         requests::write_preset_file(p)});
    }
    entries.push_back({"index.json", "{}"});
    std::string tar = *pb::write_tar(entries);
    archive = zstd(tar);
    // The hash covers the uncompressed tar, not the zstd bytes, so another compression level would
    // leave it unchanged.
    content_hash = base::sha256_hex(tar);
    archive_file = dir / "bundle.tar.zst";
    std::ofstream(archive_file, std::ios::binary) << archive;
    // The fake server and the trust manifest below take the same key folder; signatures verify
    // only while the two match.
    lumen = std::make_unique<support::FakeLumen>(AGENT_KEYS_DIR);
    trust = *pb::trust::load_trust_manifest(
        base::read_file(fs::path(AGENT_KEYS_DIR) / "test_manifest.json"));
    support::LumenBundle b;
    b.vendor_id = "vantrel";
    b.version = "1";
    b.content_hash = content_hash;
    sig_text = lumen->sig_file(b);
  }
  ~Fixture() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built on the first call, whichever benchmark that comes from. Callers fetch it before their
  // timed loop, so its cost stays out of the figures.
  static Fixture f;
  return f;
}

void BM_VerifySignature(benchmark::State& state) {
  auto& f = fixture();
  auto sig = *record::from_text<requests::BundleSig>(f.sig_text);
  // A fixed time instead of the clock, so the result does not depend on the day of the run.
  auto now = *record::DateTime::parse_rfc3339("2026-06-01T00:00:00Z");
  for (auto _ : state) {
    // envelope_of is inside the timed part here, while BM_SodiumVerifyAlone prepares its message
    // beforehand; the gap between the two figures includes that work.
    auto r = pb::trust::verify_signed(pb::trust::envelope_of(sig), requests::KeyRole::VendorBundle,
                                      f.trust, now, {});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  peak(state);
}

// The same signature over the same canonical bytes, with nothing around it.
void BM_SodiumVerifyAlone(benchmark::State& state) {
  auto& f = fixture();
  auto sig = *record::from_text<requests::BundleSig>(f.sig_text);
  auto env = pb::trust::envelope_of(sig);
  std::string message = env.payload.dump();
  auto raw = *pb::trust::decode_base64(sig.ed25519_sig);
  auto vendor_key = std::find_if(f.trust.begin(), f.trust.end(),
                                 [](const auto& k) { return k.key_id == "vantrel-vendor-key-1"; });
  const auto& key = vendor_key->public_key;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(raw.data(),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.data());
    if (rc != 0) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(rc);
  }
  peak(state);
}

void BM_Extract(benchmark::State& state) {
  auto& f = fixture();
  fs::path out = f.dir / "extract";
  for (auto _ : state) {
    // Each pass unpacks into an empty folder, and clearing the last pass's files is not timed.
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    auto r = pb::extract::extract_bundle(f.archive, out);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  // The rate counts compressed bytes, as in BM_TarZstdExtract, so those two compare directly.
  // BM_ContentHash counts uncompressed bytes, so its rate does not compare with theirs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.archive.size()));
  peak(state);
}

void BM_TarZstdExtract(benchmark::State& state) {
  auto& f = fixture();
  fs::path out = f.dir / "tar";
  const std::vector<std::string> tar{"tar", "--zstd",    "-xf", f.archive_file.string(),
                                     "-C",  out.string()};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    // The time includes starting the process and reading the archive from disk, whereas BM_Extract
    // works on bytes already in memory. No peak is reported, as the memory is the child's.
    auto ran = platform::run_child({.argv = tar});
    if (!ran || !platform::exited_cleanly(*ran)) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.archive.size()));
}

void BM_ContentHash(benchmark::State& state) {
  auto& f = fixture();
  auto extracted = pb::extract::extract_bundle(f.archive, f.dir / "hash");
  for (auto _ : state) {
    auto digest = base::sha256(extracted->content_archive);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * extracted->content_archive.size()));
}

// A profile root with the vendor's old presets and user presets derived from them.
struct Root {
  fs::path dir;
  std::shared_ptr<pb::BundleContext> ctx;
  // Raised by each stage() call, so every staged bundle of this root has its own version and
  // folder.
  int next_version = 0;

  explicit Root(const std::string& name) {
    dir = fixture().dir / name;
    // The library may call a benchmark function several times while it settles the iteration
    // count, so files of an earlier call have to go first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ctx = std::make_shared<pb::BundleContext>();
    ctx->root = dir / "profiles";
    ctx->db = db::shared(db::open(dir / "agent.db", profile::store::schema_seeders()));
    ctx->agent_version = "0.1.38";
    for (int i = 0; i < kPresets; ++i) {
      // Generation 0, so the archive's generation 1 differs from these files in every preset.
      auto p = vendor_preset(i, 0);
      fs::path path = ctx->root / "system/vantrel" / kind_name(i) / (p.id.to_string() + ".json");
      fs::create_directories(path.parent_path());
      std::ofstream(path) << requests::write_preset_file(p);
    }
    for (int i = 0; i < kUserPresets; ++i) {
      auto p = vendor_preset(i, 0);
      p.source = record::PresetSource::User;
      p.vendor_id = "user";
      // The parent link must be taken before the next line replaces the id, or the preset would
      // inherit from itself.
      p.inherits_id = p.id;
      p.id = nth(0x5b, static_cast<std::uint32_t>(i));
      // Replaces the whole copied map with one override. Every vendor preset has setting_0, at 0
      // in the old generation and 1 in the new, so the user's 99 differs from both.
      p.values = {{"setting_0", record::SettingValue(std::int64_t{99})}};
      (void)profile::presets::write_json_atomic(ctx->root, p);
    }
  }
  // A staged row for a fresh version, its staging folder unpacked from the archive.
  std::string stage() {
    char version[32];
    // The first call gives "2026.000001", a name BM_InstallVendorFiles spells out; change the two
    // together.
    std::snprintf(version, sizeof version, "2026.%06d", ++next_version);
    fs::path staging = pb::layout::staging_dir(ctx->root, "vantrel", version);
    fs::create_directories(staging);
    (void)pb::extract::extract_bundle(fixture().archive, staging);
    // The returned row id is what the preview, apply and progress calls take. Every version can
    // carry the same hash because all are unpacked from the same archive.
    return *pb::store::insert_staged_bundle(
        *ctx->db, {"vantrel", version, fixture().content_hash, "bench", std::nullopt,
                   record::DateTime::now(), true});
  }
};

void BM_StageFromLumen(benchmark::State& state) {
  auto& f = fixture();
  Root root("stage");
  boost::asio::io_context io;
  auto ctx = std::make_shared<pb::sync::SyncContext>();
  ctx->bundles = root.ctx;
  ctx->lumen = {f.lumen->base_url(), std::make_shared<http::Client>(io)};
  ctx->trust = f.trust;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    support::LumenBundle b;
    b.vendor_id = "vantrel";
    // A new version on every pass, so each one stages a bundle this root has no row for yet. The
    // count restarts with each call of the function, and so does the root with its database.
    b.version = "2026." + std::to_string(100000 + ++n);
    b.archive = f.archive;
    b.content_hash = f.content_hash;
    f.lumen->publish(b);
    // The index entry is filled in by hand, so fetching and checking an index is not part of the
    // figure.
    requests::IndexVendor entry;
    entry.vendor_id = b.vendor_id;
    entry.latest_bundle_version = b.version;
    entry.bundle_url = f.lumen->url("/bundles/vantrel/" + b.version + ".tar.zst");
    entry.signature_url = f.lumen->url("/bundles/vantrel/" + b.version + ".sig");
    entry.min_client_version = "0.1.0";
    entry.content_hash = f.content_hash;
    state.ResumeTiming();
    bool ok = false;
    // This only queues the work; io.run() below carries it out. The handler refers to locals of
    // this pass, which works because run() blocks until nothing is left to do.
    base::spawn(boost::asio::make_strand(io),
                pb::sync::stage_one(ctx, entry,
                                    *record::DateTime::parse_rfc3339("2026-06-01T00:00:00Z"), {}),
                [&](std::exception_ptr, std::expected<std::string, pb::BundleError> r) {
                  ok = r.has_value();
                  if (!r) state.SkipWithError(r.error().text().c_str());
                });
    io.run();
    // A finished run() leaves the context stopped. Without the restart, the next pass's run()
    // would return at once and stage nothing.
    io.restart();
    benchmark::DoNotOptimize(ok);
  }
  peak(state);
}

void BM_Snapshot(benchmark::State& state) {
  Root root("snapshot");
  for (auto _ : state) {
    auto s = pb::snapshot::create_snapshot(root.ctx->root, root.ctx->root / "snapshots",
                                           {"bundle_apply", std::string("x"), std::string("v")});
    if (!s) state.SkipWithError(s.error().text().c_str());
    state.PauseTiming();
    // Removed off the clock, so snapshots do not pile up in the root from pass to pass.
    fs::remove_all(s->snapshot_path);
    state.ResumeTiming();
  }
  peak(state);
}

void BM_ReconcileReport(benchmark::State& state) {
  Root root("reconcile");
  // Staged once, outside the loop; every pass previews the same row against the same root.
  std::string id = root.stage();
  for (auto _ : state) {
    auto report = pb::apply::preview_apply(*root.ctx, id);
    if (!report) state.SkipWithError(report.error().text().c_str());
    benchmark::DoNotOptimize(report);
  }
  peak(state);
}

// The apply's vendor step: the vendor folder emptied and refilled from the staging folder.
void BM_InstallVendorFiles(benchmark::State& state) {
  Root root("install");
  root.stage();
  // The folder stage() has just made: a new root counts from zero, so its first version is 000001.
  fs::path staging = pb::layout::staging_dir(root.ctx->root, "vantrel", "2026.000001");
  fs::path vendor = root.ctx->root / "system/vantrel";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(staging);  // freshly extracted, as an apply finds it
    (void)pb::extract::extract_bundle(fixture().archive, staging);
    state.ResumeTiming();
    // The reset has to come first, as it would otherwise empty the folder just filled. Both steps
    // are timed together.
    auto reset = pb::layout::reset_vendor_folder(vendor);
    auto installed = pb::layout::install_vendor_files(staging, vendor);
    if (!reset || !installed) state.SkipWithError("install failed");
  }
}

// The apply's four progress writes of the bundle row (each a committed transaction).
void BM_RowProgress(benchmark::State& state) {
  Root root("rows");
  std::string id = root.stage();
  for (auto _ : state) {
    // One pass is four writes, so divide the figure by four for a single one. The next pass takes
    // the same row from Committed back to Snapshotting.
    for (auto s : {pb::BundleApplyState::Snapshotting, pb::BundleApplyState::Committing,
                   pb::BundleApplyState::Reconciling, pb::BundleApplyState::Committed}) {
      if (!pb::store::set_apply_state(*root.ctx->db, id, s))
        state.SkipWithError("row write failed");
    }
  }
}

void BM_ApplyUpdate(benchmark::State& state) {
  Root root("apply");
  for (auto _ : state) {
    state.PauseTiming();
    requests::ApplyInputs inputs;
    // Every pass applies a newly staged bundle, and staging is not timed. The root is kept, so
    // each apply starts from what the one before it left.
    inputs.bundle_id = root.stage();
    state.ResumeTiming();
    auto report = pb::apply::apply_update(*root.ctx, inputs);
    if (!report) state.SkipWithError(report.error().text().c_str());
    benchmark::DoNotOptimize(report);
  }
  peak(state);
}

}  // namespace

// Benchmarks run in the order they are registered here, which is the order to read the growing
// peak_rss_kib in. Unit only sets how times are printed; these first two keep the default of
// nanoseconds.
BENCHMARK(BM_VerifySignature);
BENCHMARK(BM_SodiumVerifyAlone);
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarZstdExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageFromLumen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallVendorFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowProgress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
