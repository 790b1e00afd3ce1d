// Figures of the preset store: PresetStore::open on an empty folder and on 1,000 user presets
// (5-20 KB each, inheritance chains up to 3 deep), beside reading the same files and parsing
// them with nlohmann::json in the same run; the catalog parse alone; 100,000 event-log appends
// (one implicit transaction each) and the recomputation of the whole chain, beside SQLite's own
// insert rate for the same rows through the same prepared INSERT (per row, and in one
// transaction).
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../common/numbered_uuid.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/ulid.hpp"
#include "core/db.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/store/schema_seeders.hpp"
#include "profile/store/store.hpp"

namespace {

namespace fs = std::filesystem;

// Created on the first call and named by process id, so runs side by side don't share files. The
// log level is set here too, ahead of the stores, because the benchmarks that write files all come
// through this function.
fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("bench_profile_" + std::to_string(::getpid()));
    fs::create_directories(d);
    base::log::install(nullptr, "error");
    return d;
  }();
  return dir;
}

// The chains and the events rely on the same n giving the same id: a preset names its parent as
// nth_uuid(i - 1) without having to keep the parent.
record::Uuid nth_uuid(std::uint32_t n) { return bench::numbered_uuid(0x5a, n); }

// 1,000 user process presets: every fourth starts a chain, the next three inherit in turn, so
// chains are up to 3 deep; values pad each file to 5-20 KB.
const fs::path& thousand_presets() {
  // Built on first use and then shared by the benchmarks that need it. They call it before their
  // timing loops, so writing the files is not measured.
  static const fs::path root = [] {
    fs::path data = bench_dir() / "thousand";
    fs::path presets = data / "profiles";
    for (std::uint32_t i = 0; i < 1000; ++i) {
      requests::Preset p;
      p.schema_version = 2;
      p.id = nth_uuid(i);
      p.kind = record::PresetKind::Process;
      p.source = record::PresetSource::User;
      p.vendor_id = "user";
      p.display_name = "Bench " + std::to_string(i);
      p.version = 1;
      // Preset 4 starts a chain, 5 inherits from 4, 6 from 5 and 7 from 6. As 0 starts a chain, i
      // - 1 can't wrap below zero, and a parent is written before its child.
      if (i % 4 != 0) p.inherits_id = nth_uuid(i - 1);
      // Spreads the sizes over 5,000 to 19,999 bytes in a fixed pattern: preset 1 aims at 12,919
      // and preset 2 at 5,838. The largest product, 999 * 7919, still fits 32 bits.
      std::size_t target = 5000 + (i * 7919) % 15000;
      std::size_t k = 0;
      // The preset is serialised again after each added value to measure its size, so the text
      // passes the target by one entry at most.
      while (requests::write_preset_file(p).size() < target) {
        // The right side of an assignment is evaluated before the left, so the value is chosen
        // with k before its increment: bench_key_0 is the float 0.2, bench_key_1 the integer 1 and
        // bench_key_2 the text "text value 2".
        p.values["bench_key_" + std::to_string(k++)] =
            k % 3 == 0   ? record::SettingValue(0.2 + static_cast<double>(k))
            : k % 3 == 1 ? record::SettingValue(static_cast<std::int64_t>(k))
                         : record::SettingValue("text value " + std::to_string(k));
      }
      profile::presets::write_json_atomic(presets, p).value();
    }
    return data;
  }();
  return root;
}

// The folder follows from the vendor "user" and the kind Process given to the presets above. The
// order of the entries is unspecified, which doesn't matter here as each file is read once.
std::vector<fs::path> preset_files(const fs::path& data) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "profiles/user/process")) {
    files.push_back(e.path());
  }
  return files;
}

void BM_OpenEmptyFolder(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path data = bench_dir() / ("empty_" + std::to_string(n++));
    fs::create_directories(data);
    // The database is created while the timer is paused, so the figure holds the store's own
    // opening and not the schema setup.
    auto conn = db::shared(db::open(data / "agent.db", profile::store::schema_seeders()));
    state.ResumeTiming();
    auto store = profile::store::PresetStore::open(data / "profiles", data / "state", conn);
    benchmark::DoNotOptimize(store);
    state.PauseTiming();
    // Overwriting the result with an error lets go of the store before its folder is deleted, and
    // keeps its teardown out of the time.
    store = std::unexpected(profile::ProfileError::other(""));
    // n starts from 0 again in each repetition, so the next one uses the same folder name;
    // removing the folder is what makes it empty again.
    fs::remove_all(data);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenEmptyFolder)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

void BM_OpenThousandPresets(benchmark::State& state) {
  const fs::path& data = thousand_presets();
  // The database stays in the shared folder, so a later repetition opens the store over whatever
  // the earlier ones left there.
  auto conn = db::shared(db::open(data / "agent.db", profile::store::schema_seeders()));
  for (auto _ : state) {
    auto store = profile::store::PresetStore::open(data / "profiles", data / "state", conn);
    if (!store) state.SkipWithError(store.error().text().c_str());
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenThousandPresets)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

void BM_ReadThousandFiles(benchmark::State& state) {
  // The files are listed before the loop, so the time covers reading them but not walking the
  // folder.
  auto files = preset_files(thousand_presets());
  for (auto _ : state) {
    std::size_t bytes = 0;
    // The summed sizes give the reads a result that is used, so they can't be optimised away.
    for (const auto& f : files) bytes += base::read_file(f).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadThousandFiles)->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

void BM_ReadAndNlohmannParseThousandFiles(benchmark::State& state) {
  auto files = preset_files(thousand_presets());
  for (auto _ : state) {
    std::size_t members = 0;
    // size() counts the top-level members; the sum only keeps the parse alive. Each parsed
    // document is also destroyed within the time.
    for (const auto& f : files) members += nlohmann::json::parse(base::read_file(f)).size();
    benchmark::DoNotOptimize(members);
  }
}
BENCHMARK(BM_ReadAndNlohmannParseThousandFiles)
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond);

void BM_CatalogParse(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
    benchmark::DoNotOptimize(schema);
  }
}
BENCHMARK(BM_CatalogParse)->Unit(benchmark::kMillisecond);

constexpr int kAppends = 100000;

// Event i goes to preset i % 1000, and its new value rises from 0.16 to 0.259999, so each event
// differs from the one before. BM_SqliteInsert takes its rows from here too, which keeps the two
// comparable.
profile::presets::ProfileEvent nth_event(int i) {
  profile::presets::ProfileEvent e;
  e.preset_id = nth_uuid(static_cast<std::uint32_t>(i % 1000));
  e.key = "layer_height";
  e.prev_value = 0.2;
  e.new_value = 0.16 + i * 1e-6;
  return e;
}

void BM_EventLogAppendAndVerify(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path data = bench_dir() / "appends";
    // The folder of an earlier run must go first: rows left in the database would make the
    // verified count differ from kAppends.
    fs::remove_all(data);
    fs::create_directories(data);
    auto conn = db::open(data / "agent.db", profile::store::schema_seeders());
    profile::presets::EventHmacKey key{};
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAppends; ++i) {
      profile::presets::event_log::append(conn, key, nth_event(i), nullptr).value();
    }
    auto appended = std::chrono::steady_clock::now();
    // Returns the number of rows it verified, and needs the key the rows were appended with.
    // Comparing the count as well catches a chain that is intact but too short.
    auto rows = profile::presets::event_log::verify_chain(conn, key);
    auto verified = std::chrono::steady_clock::now();
    if (!rows || *rows != kAppends) state.SkipWithError("chain did not verify");
    // The benchmark's own time spans both phases, so the rates come from separate clock readings:
    // 100,000 appends in 4 seconds would show as 25,000 per second.
    state.counters["appends_per_s"] =
        kAppends / std::chrono::duration<double>(appended - start).count();
    state.counters["verify_rows_per_s"] =
        kAppends / std::chrono::duration<double>(verified - appended).count();
  }
}
BENCHMARK(BM_EventLogAppendAndVerify)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rows through the same INSERT, without the head read, canonical form and HMAC.
void BM_SqliteInsert(benchmark::State& state) {
  const bool one_transaction = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path data = bench_dir() / "inserts";
    fs::remove_all(data);
    fs::create_directories(data);
    auto conn = db::open(data / "agent.db", profile::store::schema_seeders());
    std::vector<std::string> ids;
    // Ids and MAC bytes are made before the timer resumes; building the event and turning its
    // values into text stay in the timed loop.
    for (int i = 0; i < kAppends; ++i) ids.push_back(base::new_ulid());
    std::vector<std::uint8_t> mac(32, 7);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    // Argument 1 opens a single transaction around all rows; with 0 it stays empty and SQLite
    // commits each insert by itself. Begin and commit both lie within the measured span, since the
    // commit is part of the price of the batch.
    std::optional<db::Transaction> tx;
    if (one_transaction) tx.emplace(conn);
    // Prepared once for all rows. The values passed to execute are bound by position, so their
    // order must follow this column list.
    auto insert = conn.prepare_cached(
        "INSERT INTO profile_events (id, ts, actor, preset_id, key, prev_value, new_value, op, "
        "reason, pii_flag, linked_job_id, linked_suggestion_id, printer_instance_id, "
        "prev_hmac, row_hmac, client) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13, ?14, ?15, ?16)");
    for (int i = 0; i < kAppends; ++i) {
      auto e = nth_event(i);
      insert.execute(ids[i], std::string("2026-12-17T10:00:00.123+00:00"), std::string("user"),
                     e.preset_id->to_string(), *e.key, e.prev_value->to_compact(),
                     e.new_value->to_compact(), std::string("set_value"), db::Null{}, false,
                     db::Null{}, db::Null{}, db::Null{}, mac, mac, db::Null{});
    }
    if (tx) tx->commit();
    auto done = std::chrono::steady_clock::now();
    state.counters["rows_per_s"] = kAppends / std::chrono::duration<double>(done - start).count();
  }
}
BENCHMARK(BM_SqliteInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
