// Figures of resolving the active selection on a store of 1,000 user presets (machine, process
// and filament chains 3 deep over the shipped presets, real catalog keys) with 20 AI overlay
// entries: the flat settings map of the selection and the slice configuration without
// overrides, cold (first call after the store opens) and warm (median and p99 of 1,000 calls),
// beside one pass over the catalog's definitions reading only their defaults.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "../common/numbered_uuid.hpp"
#include "base/log.hpp"
#include "core/db.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/schema_seeders.hpp"
#include "profile/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The presets that the chains hang from. The parse results are dereferenced unchecked, so these
// texts must be well-formed ids.
const record::Uuid kSysMachine = *record::Uuid::parse("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01");
const record::Uuid kSysProcess = *record::Uuid::parse("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
const record::Uuid kSysFilament = *record::Uuid::parse("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");

record::Uuid nth_uuid(std::uint32_t n) { return bench::numbered_uuid(0x6b, n); }

struct Fixture {
  fs::path data;
  // The last preset of a full chain of each kind, which is the selection that the benchmarks
  // resolve.
  record::Uuid machine, process, filament;
};

// Presets i, i+1, i+2 form one chain under a shipped preset of their kind; kinds rotate.
const Fixture& fixture() {
  static const Fixture f = [] {
    base::log::install(nullptr, "error");
    Fixture out;
    out.data = fs::temp_directory_path() / ("bench_resolve_" + std::to_string(::getpid()));
    fs::create_directories(out.data);
    const auto catalog =
        *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
    // Kinds, roots and scopes are parallel arrays: index k must mean the same kind in all three.
    const record::PresetKind kinds[] = {record::PresetKind::Machine, record::PresetKind::Process,
                                        record::PresetKind::Filament};
    const record::Uuid roots[] = {kSysMachine, kSysProcess, kSysFilament};
    const record::SettingScope scopes[] = {record::SettingScope::Machine,
                                           record::SettingScope::Process,
                                           record::SettingScope::Filament};
    for (std::uint32_t i = 0; i < 1000; ++i) {
      // Three presets share a chain number, and the number picks the kind: presets 3, 4 and 5 are
      // chain 1, a process chain, and 9 starts chain 3, again a machine one.
      const std::uint32_t chain = i / 3;
      const int k = static_cast<int>(chain % 3);
      requests::Preset p;
      p.schema_version = 2;
      p.id = nth_uuid(i);
      p.kind = kinds[k];
      p.source = record::PresetSource::User;
      p.vendor_id = "user";
      p.display_name = "Bench " + std::to_string(i);
      p.version = 1;
      // The first of a chain inherits from the shipped preset and the others from their
      // predecessor: 3 from the process root, 4 from 3, 5 from 4.
      p.inherits_id = i % 3 == 0 ? roots[k] : nth_uuid(i - 1);
      std::size_t set = 0;
      for (const auto& def : catalog.defs) {
        if (def.scope != scopes[k] || def.physical_only) continue;
        // set counts only the definitions that passed the filter, so each preset takes every
        // seventh of its scope, shifted by i: preset 0 takes numbers 0, 7 and 14, preset 1 takes
        // 6, 13 and 20. The presets of one chain therefore set different keys, and resolving has
        // to gather values from each level.
        if ((set++ + i) % 7 == 0) p.values[def.key] = def.default_value;
      }
      profile::presets::write_json_atomic(out.data / "profiles", p).value();
      // Later chains overwrite earlier ones, which leaves presets 992, 995 and 998 as machine,
      // process and filament. Preset 999 begins a chain that isn't completed and is not selected.
      if (i % 3 == 2) {
        if (k == 0) out.machine = p.id;
        if (k == 1) out.process = p.id;
        if (k == 2) out.filament = p.id;
      }
    }
    return out;
  }();
  return f;
}

// Each call opens a new store over the same files and database, so nothing an earlier store held
// in memory is there for the cold call.
std::shared_ptr<profile::store::PresetStore> open_store() {
  const auto& f = fixture();
  auto conn = db::shared(db::open(f.data / "agent.db", profile::store::schema_seeders()));
  auto store =
      profile::store::PresetStore::open(f.data / "profiles", f.data / "state", conn).value();
  // The slice configuration is asked for without preset ids, so it depends on these activations;
  // the flat map is given its ids directly.
  store->activate_preset(record::PresetKind::Machine, f.machine).value();
  store->activate_preset(record::PresetKind::Process, f.process).value();
  store->activate_preset(record::PresetKind::Filament, f.filament).value();
  auto catalog = store->settings_schema();
  int staged = 0;
  for (const auto& def : catalog.defs) {
    if (staged == 20) break;
    if (def.scope != record::SettingScope::Process || def.physical_only || def.group == "macros") {
      continue;
    }
    // Only accepted entries count towards the 20, so a refused key is passed over and the next
    // definition is tried. The value offered is the definition's own default.
    if (store->validate_ai_overlay(def.scope, def.key, def.default_value, "01BENCH")) ++staged;
  }
  return store;
}

// Times the first call on a fresh store, then 1,000 more on that same store. Opening the store
// falls into the benchmark's own time but not into the counters, so the counters are the figures
// to read. What the callable builds and destroys locally is part of each sample.
template <class F>
void cold_and_warm(benchmark::State& state, F&& call) {
  for (auto _ : state) {
    auto store = open_store();
    auto t0 = Clock::now();
    call(*store);
    const double cold = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::vector<double> warm;
    warm.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      auto t = Clock::now();
      call(*store);
      warm.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(warm.begin(), warm.end());
    state.counters["cold_us"] = cold;
    // Of the 1,000 sorted samples these are elements 500 and 990.
    state.counters["warm_median_us"] = warm[warm.size() / 2];
    state.counters["warm_p99_us"] = warm[warm.size() * 99 / 100];
  }
}

void BM_FlatMapOfSelection(benchmark::State& state) {
  const auto& f = fixture();
  cold_and_warm(state, [&](profile::store::PresetStore& store) {
    auto m = store.flat_map({f.machine, f.process, f.filament});
    // A failed resolve ends the program, so the time of an error path can't pass for a result.
    if (!m) std::abort();
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_FlatMapOfSelection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SliceConfigWithoutOverrides(benchmark::State& state) {
  cold_and_warm(state, [&](profile::store::PresetStore& store) {
    // No overrides are passed; the presets come from the activations in open_store.
    auto c = store.resolve_slice_config_for_slicing(std::nullopt, {});
    if (!c) std::abort();
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_SliceConfigWithoutOverrides)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatalogDefaultsPass(benchmark::State& state) {
  const auto catalog =
      *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  // The store is ignored and the catalog is parsed beforehand, so cold and warm here differ only
  // in being the first pass or a later one. Each pass fills a new map, and its cost is that of
  // copying keys and defaults.
  cold_and_warm(state, [&](profile::store::PresetStore&) {
    std::map<std::string, record::SettingValue> out;
    for (const auto& def : catalog.defs) out.insert_or_assign(def.key, def.default_value);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_CatalogDefaultsPass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
