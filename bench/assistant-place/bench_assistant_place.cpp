// place_parts on a 1M-triangle binary STL (a finely split box turned 35 degrees about x, so the
// search finds a better orientation). Reported per run, through the real agent over /rpc (the
// file attached to a turn, the window a scripted "ui-win" client) and in process with a scripted
// window: the time from the import answer to the place request (read + search on the blocking
// pool), and the rise of the peak resident set over the resident set when the import was
// answered. Beside them, the STL read alone and the read with the orientation search.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "../common/signed_in_agent.hpp"
#include "assistant/turn/fake_window_caller_testing.hpp"
#include "assistant/turn/place.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "support/fake_window.hpp"

namespace {

namespace fs = std::filesystem;
using assistant::turn::testing::ScriptedWindow;
using Clock = std::chrono::steady_clock;

// Every face of a 40 x 20 x 10 box split in n x n cells of two triangles: 12 n^2 triangles.
fs::path write_tilted_box(std::uint32_t n) {
  const fs::path path = fs::temp_directory_path() / ("bench_place_" + std::to_string(::getpid()) +
                                                     "_" + std::to_string(n) + ".stl");
  const double a = 35.0 * M_PI / 180.0;
  auto tilt = [&](double x, double y, double z) {
    return std::array<float, 3>{static_cast<float>(x),
                                static_cast<float>(y * std::cos(a) - z * std::sin(a)),
                                static_cast<float>(y * std::sin(a) + z * std::cos(a) + 30)};
  };
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  const std::uint32_t count = 12 * n * n;
  out.write(reinterpret_cast<const char*>(&count), 4);
  using P = std::array<double, 3>;
  auto face = [&](P o, P u, P v) {
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t j = 0; j < n; ++j) {
        auto at = [&](double s, double t) {
          return tilt(o[0] + u[0] * s + v[0] * t, o[1] + u[1] * s + v[1] * t,
                      o[2] + u[2] * s + v[2] * t);
        };
        const double s0 = double(i) / n, s1 = double(i + 1) / n;
        const double t0 = double(j) / n, t1 = double(j + 1) / n;
        const std::array<std::array<float, 3>, 4> c = {at(s0, t0), at(s1, t0), at(s1, t1),
                                                       at(s0, t1)};
        const int tris[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (const auto& t : tris) {
          const float normal[3] = {0, 0, 0};
          out.write(reinterpret_cast<const char*>(normal), 12);
          for (int k : t) out.write(reinterpret_cast<const char*>(c[k].data()), 12);
          const char attr[2] = {0, 0};
          out.write(attr, 2);
        }
      }
    }
  };
  const double X = 40, Y = 20, Z = 10;
  face({0, 0, 0}, {0, Y, 0}, {X, 0, 0});
  face({0, 0, Z}, {X, 0, 0}, {0, Y, 0});
  face({0, 0, 0}, {X, 0, 0}, {0, 0, Z});
  face({0, Y, 0}, {0, 0, Z}, {X, 0, 0});
  face({0, 0, 0}, {0, 0, Z}, {0, Y, 0});
  face({X, 0, 0}, {0, Y, 0}, {0, 0, Z});
  return path;
}

// n = 289 gives 1,002,252 triangles (50 MB), written once per run and removed at exit.
struct BigStl {
  fs::path path = write_tilted_box(289);
  ~BigStl() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};
const fs::path& big_stl() {
  static const BigStl file;
  return file.path;
}

long status_kib(const char* field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Resets the peak (VmHWM) to the current resident set.
void reset_peak(const std::string& pid = "self") {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

template <class Body>
void measure(benchmark::State& state, Body body) {
  double peak_rise = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS");
    const double seconds = body();
    state.SetIterationTime(seconds);
    peak_rise = std::max(peak_rise, double(status_kib("VmHWM") - before) / 1024.0);
  }
  state.counters["peak_rss_rise_MiB"] = peak_rise;
}

void BM_PlacePartsImportToPlace(benchmark::State& state) {
  const std::string mesh = big_stl().string();
  boost::asio::thread_pool pool(1);
  auto signal = assistant::CancelSender::make();
  measure(state, [&] {
    ScriptedWindow window;
    Clock::time_point answered, asked;
    nlohmann::json imported = {
        {"objects",
         nlohmann::json::array({{{"part_id", "p1"}, {"object_id", "o1"}, {"mesh_path", mesh}}})},
        {"failed", nlohmann::json::array()}};
    window.script = {
        {ScriptedWindow::answered(imported), [&] { answered = Clock::now(); }},
        {ScriptedWindow::answered(nlohmann::json::parse(R"({"objects":[],"fits":true})")),
         [&] { asked = Clock::now(); }}};
    assistant::turn::place::PlaceEnv env{window.caller(), &pool, signal.second};
    std::vector<requests::PartRequest> requests = {{"p1", 1, requests::Orientation::Auto}};
    std::vector<assistant::turn::execute::MessagePart> parts = {{"p1", "box", mesh}};
    auto outcome = assistant::turn::testing::run_flow(
        assistant::turn::place::place_parts(requests, parts, std::move(env)));
    benchmark::DoNotOptimize(outcome);
    if (window.calls.size() != 2 || window.calls[1].second["orientations"].empty()) {
      std::fprintf(stderr, "place request without an orientation\n");
      std::abort();
    }
    return std::chrono::duration<double>(asked - answered).count();
  });
}

// The agent under test, started and signed in on first use and kept for the whole run.
bench::SignedInAgent& signed_in_agent() {
  static bench::SignedInAgent agent;
  return agent;
}

// A turn attaching the file, in which the model places one copy; the window imports it as o1
// with the file as its mesh. The agent's peak is reset when the import is answered, so the rise
// is that of the orientation work alone (the intake's own read of the file comes before).
void BM_PlacePartsOverRpc(benchmark::State& state) {
  const std::string mesh = big_stl().string();
  bench::SignedInAgent& agent = signed_in_agent();
  const std::string pid = std::to_string(agent.process->pid());
  support::FakeWindow window(agent.port, agent.token);
  std::mutex mutex;
  Clock::time_point answered, asked;
  long rss_at_import = 0;
  std::size_t orientations = 0;
  window.on("window.import_parts", [&](const nlohmann::json& request) {
    const std::string part_id = request["args"]["items"][0]["part_id"];
    std::lock_guard lock(mutex);
    reset_peak(pid);
    rss_at_import = status_kib("VmRSS", pid);
    answered = Clock::now();
    return support::FakeWindow::ok(
        {{"objects", {{{"part_id", part_id}, {"object_id", "o1"}, {"mesh_path", mesh}}}},
         {"failed", nlohmann::json::array()}});
  });
  window.on("window.place", [&](const nlohmann::json& request) {
    std::lock_guard lock(mutex);
    asked = Clock::now();
    orientations = request["args"]["orientations"].size();
    return support::FakeWindow::ok(nlohmann::json::parse(R"({"objects":[],"fits":true})"));
  });
  const long hwm_before = status_kib("VmHWM", pid);
  double peak_rise = 0;
  int turn = 0;
  for (auto _ : state) {
    agent.cloud.script_turns(
        {support::FakeNimbusWay::tool_calls_reply(
             {{"place_parts", R"({"parts":[{"part_id":"p1"}]})"}}),
         support::FakeNimbusWay::tool_calls_reply({{"finish", R"({"summary":"ok"})"}})});
    const std::string turn_id = "place" + std::to_string(++turn);
    agent.chat->result("agent.assistant.send",
                       nlohmann::json{{"turn_id", turn_id},
                                      {"text", "bench"},
                                      {"attachments", {{{"kind", "path"}, {"path", mesh}}}}});
    const nlohmann::json final_event = window.wait_final(turn_id, std::chrono::seconds(300));
    std::lock_guard lock(mutex);
    if (final_event.value("kind", "") != "finished" || orientations != 1) {
      std::fprintf(stderr, "the turn did not place the part with an orientation: %s\n",
                   final_event.dump().c_str());
      std::abort();
    }
    state.SetIterationTime(std::chrono::duration<double>(asked - answered).count());
    peak_rise = std::max(peak_rise, double(status_kib("VmHWM", pid) - rss_at_import) / 1024.0);
  }
  state.counters["peak_rss_rise_MiB"] = peak_rise;
  state.counters["agent_VmHWM_before_MiB"] = double(hwm_before) / 1024.0;
  state.counters["agent_VmHWM_after_MiB"] = double(status_kib("VmHWM", pid)) / 1024.0;
}

void BM_ReadStl(benchmark::State& state) {
  measure(state, [&] {
    const auto start = Clock::now();
    auto mesh = model_intake::stl_read::read_stl(big_stl(), 10'000'000);
    benchmark::DoNotOptimize(mesh);
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
}

void BM_ReadStlAndSuggestOrientation(benchmark::State& state) {
  measure(state, [&] {
    const auto start = Clock::now();
    auto mesh = model_intake::stl_read::read_stl(big_stl(), 10'000'000);
    auto best = model_intake::suggest_orientation(*mesh, 45.0, 0.3);
    benchmark::DoNotOptimize(best);
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
}

}  // namespace

BENCHMARK(BM_PlacePartsOverRpc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlacePartsImportToPlace)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ReadStl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadStlAndSuggestOrientation)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
