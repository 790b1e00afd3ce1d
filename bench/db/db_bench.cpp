// Figures for agent.db: opening a fresh file (schema and seeds) beside opening an existing one,
// one page of profile events from a million-row log under each filter, and one job read by id
// from 100,000 jobs (beside the listing scan it replaces).
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "core/db.hpp"
#include "core/jobs.hpp"
#include "core/printers_db.hpp"
#include "profile/history/history_journal.hpp"
#include "profile/store/schema_seeders.hpp"

namespace {

namespace fs = std::filesystem;

// Made once, on the first call, and shared by every benchmark in the program; main removes the
// whole tree at the end. The process id keeps simultaneous runs apart.
fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("bench_db_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_OpenFreshFile(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder per iteration guarantees that the open below finds no database and has to
    // create one.
    const auto dir = bench_dir() / ("fresh_" + std::to_string(n++));
    fs::create_directories(dir);
    state.ResumeTiming();
    auto conn = db::open(dir / "agent.db", profile::store::schema_seeders());
    benchmark::DoNotOptimize(conn.raw());
    state.PauseTiming();
    // Closed while the clock is stopped and before its folder is removed, so only the open is
    // measured.
    conn.close();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFreshFile)->Unit(benchmark::kMillisecond);

void BM_OpenExistingFile(benchmark::State& state) {
  const auto path = bench_dir() / "existing.db";
  // Creates the file once, outside the loop, so the timed opens find the schema and seeds already
  // there.
  db::open(path, profile::store::schema_seeders());
  for (auto _ : state) {
    // The connection is destroyed at the end of each iteration with the clock running, so this
    // figure includes closing, unlike BM_OpenFreshFile.
    auto conn = db::open(path, profile::store::schema_seeders());
    benchmark::DoNotOptimize(conn.raw());
  }
}
BENCHMARK(BM_OpenExistingFile)->Unit(benchmark::kMillisecond);

constexpr int kEvents = 1'000'000;
constexpr int kPresets = 50;
constexpr int kKeys = 200;

std::string preset_uuid(int i) { return fmt::format("0b7e2c1a-1111-4a2b-9c3d-{:012}", i); }

// Built on the first call and then shared by all the filter cases, so the million inserts are paid
// for once and outside any timed loop. The cases only read from it.
db::Db& events_db() {
  static db::Db conn = [] {
    const auto path = bench_dir() / "events.db";
    auto c = db::open(path, {});
    // One transaction around all the inserts avoids a commit per row, which would make the setup
    // far slower.
    db::Transaction tx(c, db::Transaction::Mode::Immediate);
    auto insert = c.prepare(
        "INSERT INTO profile_events (id, ts, actor, preset_id, key, prev_value, new_value, op, "
        "reason, prev_hmac, row_hmac, client) VALUES (?1, ?2, 'user', ?3, ?4, '0.2', '0.3', ?5, "
        "NULL, x'00', x'00', 'window')");
    // Every 20th event is "activate", 50,000 in all; the others take one of the first three by i %
    // 3. So 20 gives activate, 21 set_value, 22 unset_value and 23 commit_overlay.
    const std::array<const char*, 4> ops{"set_value", "unset_value", "commit_overlay", "activate"};
    for (int i = 0; i < kEvents; ++i) {
      // One event a second from 2026-01-01; ids sort in time order like ULIDs.
      const int secs = i;
      // The month can stay fixed because a million seconds is under twelve days: the last event
      // falls on 2026-01-12T13:46:39Z. Since 7 and 200 share no factor, the keys cycle through all
      // 200 values, 5000 events each, while each preset gets 20,000.
      insert.execute(fmt::format("01J{:023}", i),
                     fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}Z", 1 + secs / 86400,
                                 secs / 3600 % 24, secs / 60 % 60, secs % 60),
                     preset_uuid(i % kPresets), fmt::format("key_{}", (i * 7) % kKeys),
                     ops[i % 20 == 0 ? 3 : i % 3]);
    }
    tx.commit();
    return c;
  }();
  return conn;
}

void BM_EventsPage(benchmark::State& state) {
  auto& conn = events_db();
  profile::history::journal::EventsParams p;
  p.limit = 200;
  switch (state.range(0)) {
    case 0: state.SetLabel("no filter"); break;
    case 1:
      state.SetLabel("cursor mid-log");
      // The id of event 500,000, built with the same format as the inserts; a change to one must
      // be made to the other.
      p.cursor = fmt::format("01J{:023}", kEvents / 2);
      break;
    case 2:
      state.SetLabel("one preset");
      p.preset_ids = std::vector<std::string>{preset_uuid(7)};
      break;
    case 3:
      state.SetLabel("one key");
      p.keys = std::vector<std::string>{"key_42"};
      break;
    case 4:
      state.SetLabel("op set_value");
      p.ops = std::vector<std::string>{"set_value"};
      break;
    case 5:
      state.SetLabel("since/until one day");
      // At one event a second, this day spans 86,400 events.
      p.since = "2026-01-05T00:00:00Z";
      p.until = "2026-01-06T00:00:00Z";
      break;
    case 6:
      state.SetLabel("with activations");
      p.include_activations = true;
      break;
    case 7:
      state.SetLabel("preset+key (rare)");
      p.preset_ids = std::vector<std::string>{preset_uuid(7)};
      // The key has to fit the preset. Preset 7 occurs at i = 7, 57, 107, 157 and so on, which
      // yields only key_49, key_199, key_149 and key_99; another key would match no row. This pair
      // matches i = 7, 207, 407 and so on, 5000 events.
      p.keys = std::vector<std::string>{"key_49"};
      break;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = profile::history::journal::list_events(conn, p);
    rows = page.events.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// The range must cover the switch's case numbers: a number without a case would run unfiltered and
// without a label.
BENCHMARK(BM_EventsPage)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

constexpr int kJobs = 100'000;

struct JobsDb {
  db::Db conn;
  std::string middle_id;
};

JobsDb& jobs_db() {
  static JobsDb j = [] {
    JobsDb out{db::open(bench_dir() / "jobs.db", {}), {}};
    const auto printer =
        printers_db::insert_printer(out.conn, "P", "127.10.0.1", "klipper", std::nullopt);
    db::Transaction tx(out.conn, db::Transaction::Mode::Immediate);
    for (int i = 0; i < kJobs; ++i) {
      const auto job = jobs::insert_job(out.conn, printer.id, "hash", {"a", "b"});
      // The id comes from insert_job, so it is caught here, halfway through the inserts, for both
      // job benchmarks to look up.
      if (i == kJobs / 2) out.middle_id = job.id;
    }
    tx.commit();
    return out;
  }();
  return j;
}

void BM_JobById(benchmark::State& state) {
  auto& j = jobs_db();
  for (auto _ : state) {
    auto job = jobs::get_job(j.conn, j.middle_id);
    if (!job) state.SkipWithError("job not found");
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_JobById)->Unit(benchmark::kMicrosecond);

// The former way of reading one job: the whole listing, then a search.
void BM_JobByListingScan(benchmark::State& state) {
  auto& j = jobs_db();
  for (auto _ : state) {
    // The limit is ten times kJobs, so it does not cut the listing short before the wanted job.
    auto all = jobs::list_jobs(j.conn, {}, 1'000'000);
    auto it = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.id == j.middle_id; });
    if (it == all.end()) state.SkipWithError("job not found");
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_JobByListingScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  base::log::install(nullptr, "warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared connections are statics and may still be open here. Linux allows open files to be
  // unlinked, and their space is released when the connections close at exit.
  fs::remove_all(bench_dir());
  return 0;
}
