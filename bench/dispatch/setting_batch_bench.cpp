// Figures of setting.apply_batch, per write: whole batches of 100 and 1,000 writes to the active
// user process preset (40 keys in turn), beside the steps one write of the batch takes: the
// definition lookup and the other checks of the first pass (the active preset of the scope, the
// user lock), one store write of its own (PresetStore::set_value), and inside it the preset file
// written alone (durable, as the store writes it) and one event appended alone. A batch stores
// each run of writes to one preset as one change, so its figure per write falls well below the
// store write's.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/db.hpp"
#include "dispatch/method_table.hpp"
#include "dispatch/profiles/setting_target.hpp"
#include "main/state_testing.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/store.hpp"
#include "state/agent_state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kShippedProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";

// An agent state over a fresh data folder, with the shipped process preset forked into a user
// preset that is active for the Process scope, as after the first write of a session.
struct Agent {
  fs::path dir;
  // Serves the state's services; its threads do not run.
  base::Runtime runtime{1, 2, 1};
  std::shared_ptr<core::AgentState> state;
  record::Uuid target;
  std::vector<std::pair<std::string, record::SettingValue>> writes;  // key, a valid value

  Agent() {
    base::log::install(nullptr, "error");
    dir = fs::temp_directory_path() / ("bench_setting_batch_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    state = startup::testing::whole_state(dir, runtime);
    auto shipped = *record::Uuid::parse(kShippedProcess);
    (void)state->presets->activate_preset(record::PresetKind::Process, shipped, nullptr);
    // Process keys that take a number, each written with its own default value.
    for (const auto& def : state->presets->settings_schema().defs) {
      if (def.scope != record::SettingScope::Process || def.physical_only) continue;
      if (def.type != record::SettingType::Float && def.type != record::SettingType::Int) continue;
      if (!profile::settings::validate_setting_value(def, def.default_value)) continue;
      writes.emplace_back(def.key, def.default_value);
      if (writes.size() == 40) break;
    }
    auto first = call("setting.set", json{{"scope", "Process"},
                                          {"key", writes.front().first},
                                          {"value", writes.front().second.to_value()}});
    target = *record::Uuid::parse(first.at("preset_id").get<std::string>());
  }
  ~Agent() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json call(const std::string& method, const json& params) {
    // The method's row itself, called in this thread.
    auto r = dispatch::find_route(method).handler.direct()(
        dispatch::Call{state, server::CallContext{}, method, params});
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", method.c_str(), r.error().message().c_str());
      std::abort();
    }
    return *r;
  }

  json batch(std::size_t n) const {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [k, v] = writes[i % writes.size()];
      list.push_back({{"scope", "Process"}, {"key", k}, {"value", v.to_value()}});
    }
    return {{"writes", std::move(list)}};
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

void per_write(benchmark::State& state, std::int64_t writes_per_iteration) {
  state.SetItemsProcessed(state.iterations() * writes_per_iteration);
  state.counters["us_per_write"] = benchmark::Counter(
      static_cast<double>(state.iterations() * writes_per_iteration),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The whole method, as the router calls it on the blocking pool.
void BM_ApplyBatch(benchmark::State& state) {
  auto& a = agent();
  const json params = a.batch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = a.call("setting.apply_batch", params);
    benchmark::DoNotOptimize(r);
  }
  per_write(state, state.range(0));
}
BENCHMARK(BM_ApplyBatch)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// First pass, one write: the lookup of its definition ...
void BM_FirstPassSettingDef(benchmark::State& state) {
  auto& a = agent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.state->presets->setting_def(a.writes[0].first));
  }
  per_write(state, 1);
}
BENCHMARK(BM_FirstPassSettingDef)->Unit(benchmark::kMicrosecond);

// ... and the rest of them: the scope's active preset and the user lock of its chain.
void BM_FirstPassPresetChecks(benchmark::State& state) {
  auto& a = agent();
  server::CallContext call;
  for (auto _ : state) {
    auto active = profile::store::active_preset_for_scope(*a.state->presets->connection(),
                                                          record::SettingScope::Process, {});
    auto allowed =
        dispatch::profiles::setting::check_user_lock(*a.state, *active, a.writes[0].first, &call);
    benchmark::DoNotOptimize(allowed);
  }
  per_write(state, 1);
}
BENCHMARK(BM_FirstPassPresetChecks)->Unit(benchmark::kMicrosecond);

// A write of its own: the store's write (event, file, commit, map) ...
void BM_StoreSetValue(benchmark::State& state) {
  auto& a = agent();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [k, v] = a.writes[i++ % a.writes.size()];
    auto r =
        a.state->presets->set_value(a.target, k, v, profile::store::WriteCaller::User, {}, nullptr);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  per_write(state, 1);
}
BENCHMARK(BM_StoreSetValue)->Unit(benchmark::kMicrosecond);

// ... of which the preset file alone, written as the store writes it ...
void BM_PresetFileAlone(benchmark::State& state) {
  auto& a = agent();
  const auto preset = *a.state->presets->get(a.target);
  for (auto _ : state) {
    auto r = profile::presets::write_json_atomic(a.state->paths.profiles, preset);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(requests::write_preset_file(preset).size());
  per_write(state, 1);
}
BENCHMARK(BM_PresetFileAlone)->Unit(benchmark::kMicrosecond);

// ... and one event appended alone (its own transaction).
void BM_EventAppendAlone(benchmark::State& state) {
  auto& a = agent();
  profile::presets::ProfileEvent event;
  event.op = profile::presets::ProfileEventOp::SetValue;
  event.preset_id = a.target;
  event.key = a.writes[0].first;
  event.new_value = a.writes[0].second;
  for (auto _ : state) {
    auto r = profile::presets::event_log::append(a.state->presets->connection()->lock().get(),
                                                 a.state->presets->event_key(), event, nullptr);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  per_write(state, 1);
}
BENCHMARK(BM_EventAppendAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
