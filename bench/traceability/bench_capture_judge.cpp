// A capture of its largest allowed size (500 meshes) with 100,000 files in the data folder. The
// judge learns the data folder once per call: one walk, then a lookup per mesh. Beside it, one
// walk per mesh as the judge did before (a sample of 5, the figure given per mesh). Last, the
// real agent's agent.traceability.capture_evidence of 500 meshes over /rpc against the same
// folder, and its stop (SIGTERM to exit) right after such a call is sent.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/caller_files.hpp"
#include "common/scratch_dir.hpp"
#include "support/agent_process.hpp"
#include "support/rpc_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDataFiles = 100'000;
constexpr int kMeshes = 500;

const fs::path& root() { return bench::scratch_dir("bench-capture-judge"); }
fs::path data() { return root() / "Vantrel Ruridu"; }

// 100,000 empty files in 1,000 folders of the data folder, and the meshes outside it.
void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int folder = 0; folder < kDataFiles / 100; ++folder) {
    const fs::path at = data() / "assistant" / "archives" / std::to_string(folder);
    fs::create_directories(at);
    for (int i = 0; i < 100; ++i) std::ofstream(at / (std::to_string(i) + ".stl"));
  }
  fs::create_directories(root() / "meshes");
  for (int i = 0; i < kMeshes; ++i) {
    std::ofstream(root() / "meshes" / (std::to_string(i) + ".stl")) << "solid m\nendsolid m\n";
  }
}

std::vector<base::CallerFile> open_meshes(int count) {
  std::vector<base::CallerFile> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(base::CallerFile::open(root() / "meshes" / (std::to_string(i) + ".stl")));
  }
  return files;
}

void BM_LearnOnceJudge500(benchmark::State& state) {
  prepare();
  const auto files = open_meshes(kMeshes);
  for (auto _ : state) {
    const base::OwnFiles own = base::OwnFiles::learn(data());
    int held = 0;
    for (const auto& f : files) held += own.holds(f.fd()) ? 1 : 0;
    benchmark::DoNotOptimize(held);
  }
  state.counters["data_files"] = kDataFiles;
  state.counters["meshes"] = kMeshes;
}
BENCHMARK(BM_LearnOnceJudge500)->Unit(benchmark::kMillisecond)->UseRealTime();

// One walk per mesh, for 5 meshes: times 100 for a capture of 500.
void BM_WalkPerMesh5(benchmark::State& state) {
  prepare();
  const auto files = open_meshes(5);
  for (auto _ : state) {
    int held = 0;
    for (const auto& f : files) held += base::is_file_within(f.fd(), data()) ? 1 : 0;
    benchmark::DoNotOptimize(held);
  }
  state.counters["meshes"] = 5;
}
BENCHMARK(BM_WalkPerMesh5)->Unit(benchmark::kMillisecond)->UseRealTime();

json capture_params(int run) {
  json objects = json::array();
  for (int i = 0; i < kMeshes; ++i) {
    objects.push_back({{"path", (root() / "meshes" / (std::to_string(i) + ".stl")).string()}});
  }
  char id[64];
  std::snprintf(id, sizeof id, "0190a6b4-0000-7000-8000-%012d", run);
  return {{"run_id", id}, {"objects", objects}};
}

void BM_AgentCapture500(benchmark::State& state) {
  prepare();
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", root().string()},
                                                  {"TMPDIR", root().string()},
                                                  {"VANTREL_AGENT_LOG", "info"}};
  support::AgentProcess agent(AGENT_EXECUTABLE, {"run"}, env);
  const auto ready = agent.wait_for_log("agent ready", std::chrono::seconds(120));
  if (!ready) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
  std::ifstream in(data() / "agent.endpoint");
  const json endpoint = json::parse(in);
  support::RpcSession s(port, endpoint["token"], "bench", std::chrono::seconds(600));
  int run = 0;
  for (auto _ : state) {
    const json reply = s.call("agent.traceability.capture_evidence", capture_params(++run));
    if (!reply.contains("result")) state.SkipWithError(reply.dump().substr(0, 200).c_str());
  }
  agent.signal(SIGTERM);
  (void)agent.wait_exit(std::chrono::seconds(120));
  state.counters["data_files"] = kDataFiles;
  state.counters["meshes"] = kMeshes;
}
BENCHMARK(BM_AgentCapture500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The stop while a capture is in flight: from SIGTERM to the agent's exit.
void BM_AgentStopDuringCapture(benchmark::State& state) {
  prepare();
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", root().string()},
                                                  {"TMPDIR", root().string()},
                                                  {"VANTREL_AGENT_LOG", "info"}};
  int run = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    support::AgentProcess agent(AGENT_EXECUTABLE, {"run"}, env);
    const auto ready = agent.wait_for_log("agent ready", std::chrono::seconds(120));
    if (!ready) {
      state.SkipWithError("the agent did not start");
      break;
    }
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    std::ifstream in(data() / "agent.endpoint");
    const json endpoint = json::parse(in);
    support::RpcSession s(port, endpoint["token"], "bench", std::chrono::seconds(600));
    s.send("agent.traceability.capture_evidence", capture_params(++run));
    state.ResumeTiming();
    agent.signal(SIGTERM);
    (void)agent.wait_exit(std::chrono::seconds(300));
  }
}
BENCHMARK(BM_AgentStopDuringCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
