// One slice of a generated 1M-triangle sphere, twice with the same engine options: through the
// daemon (spawn, hello, import, slice, event) and through the bare engine command line with the
// options the daemon writes; and a smaller sphere through the whole agent with the shipped
// presets against the bare engine. Counters: wall seconds and the engine's peak memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine.hpp"
#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/shipped_presets.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kConfig = {
    {"machine",
     {{"printable_area", {{0, 0}, {220, 0}, {220, 220}, {0, 220}}}, {"printable_height", 200.0}}},
    {"process", {{"layer_height", 0.2}}},
    {"filaments", json::array()},
    {"extruders", json::array()}};

// A UV sphere of radius 40 mm with about `triangles` facets, as binary STL.
fs::path sphere(const fs::path& dir, int rings, int segments) {
  fs::path path = dir / "sphere.stl";
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  std::uint32_t count = static_cast<std::uint32_t>(2 * segments * (rings - 1));
  out.write(reinterpret_cast<const char*>(&count), 4);
  auto point = [&](int r, int s) {
    double th = M_PI * r / rings, ph = 2 * M_PI * s / segments;
    return std::array<float, 3>{float(110 + 40 * std::sin(th) * std::cos(ph)),
                                float(110 + 40 * std::sin(th) * std::sin(ph)),
                                float(40 + 40 * std::cos(th))};
  };
  auto tri = [&](std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
    float n[3] = {0, 0, 0};
    out.write(reinterpret_cast<const char*>(n), 12);
    out.write(reinterpret_cast<const char*>(a.data()), 12);
    out.write(reinterpret_cast<const char*>(b.data()), 12);
    out.write(reinterpret_cast<const char*>(c.data()), 12);
    std::uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  };
  std::uint32_t written = 0;
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      auto a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1), d = point(r, s + 1);
      if (r != 0) tri(a, b, d), ++written;
      if (r != rings - 1) tri(b, c, d), ++written;
    }
  }
  if (written != count) throw std::runtime_error("triangle count");
  return path;
}

fs::path work_dir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/bench-slicer-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

constexpr int kRings = 500, kSegments = 1000;  // 2 * 1000 * 499 = 998000 triangles

void BM_BareEngine(benchmark::State& state) {
  auto model = sphere(work_dir(), kRings, kSegments);
  auto engine = slicer_daemon::engine_path();
  auto translated = slicer_daemon::translate_config(kConfig, slicer_daemon::shipped_catalog(),
                                                    slicer_daemon::engine_option_names(engine));
  fs::path dir = work_dir() / "bare";
  fs::create_directories(dir);
  std::ofstream(dir / "config.ini") << slicer_daemon::to_ini(translated.options);
  for (auto _ : state) {
    slicer_daemon::EngineRun run{
        {model.string()}, dir / "config.ini", dir / "out.gcode", dir, 110, 110};
    fs::remove(run.output);
    auto r = slicer_daemon::run_engine(engine, run);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["engine_s"] = r->seconds;
    state.counters["engine_peak_MiB"] = r->peak_rss_kib / 1024.0;
  }
}

void BM_Daemon(benchmark::State& state) {
  auto model = sphere(work_dir(), kRings, kSegments);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    auto spawned = platform::start_child({.argv = {DAEMON_BIN, "serve", "--port", "0"},
                                          .out = platform::ChildStream::descriptor(out[1])});
    ::close(out[1]);
    if (!spawned) {
      ::close(out[0]);
      state.SkipWithError("the daemon could not be started");
      return;
    }
    const pid_t pid = *spawned;
    std::FILE* f = ::fdopen(out[0], "r");
    char line[256];
    unsigned port = 0;
    char token[128] = {};
    if (!std::fgets(line, sizeof line, f) ||
        std::sscanf(line, "READY port=%u token=%127s", &port, token) != 2) {
      state.SkipWithError("no READY");
      return;
    }
    std::fclose(f);
    {
      support::WsClient ws(static_cast<std::uint16_t>(port), "/rpc", std::chrono::seconds(600));
      ws.call({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "hello"}, {"params", {{"token", token}}}});
      ws.call({{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "object.import_local"},
               {"params", {{"source_path", model.string()}}}});
      ws.call({{"jsonrpc", "2.0"},
               {"id", 3},
               {"method", "object.transform"},
               {"params",
                {{"object_id", "obj-1"},
                 {"transform", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 110, 110, 0, 1}}}}});
      ws.call({{"jsonrpc", "2.0"},
               {"id", 2},
               {"method", "slice.request"},
               {"params", {{"plate_id", 0}, {"resolved_config", kConfig}}}});
      json ev;
      while (auto text = ws.recv()) {
        auto msg = json::parse(*text);
        if (msg.value("method", "") == "events.event") {
          ev = msg["params"]["event"];
          break;
        }
      }
      auto t1 = std::chrono::steady_clock::now();
      if (ev.value("type", "") != "SliceCompleted") {
        state.SkipWithError(ev.dump().c_str());
      } else {
        state.counters["daemon_total_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["engine_s"] = ev["engine_seconds"].get<double>();
        state.counters["engine_peak_MiB"] = ev["engine_peak_rss_kib"].get<double>() / 1024.0;
        std::string status;
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string l;
        while (std::getline(st, l)) {
          if (l.rfind("VmHWM:", 0) == 0)
            state.counters["daemon_peak_MiB"] = std::stod(l.substr(6)) / 1024.0;
        }
        fs::remove(ev["gcode_path"].get<std::string>());
      }
    }
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

// The agent's view with the shipped presets: from agent.slice.file to the "completed" event,
// beside the bare engine command line slicing the same model with the options the daemon writes
// for that configuration (agent_over_bare is the ratio of the two).
void BM_AgentSlice(benchmark::State& state) {
  auto model = sphere(work_dir(), 100, 200);  // 39800 triangles
  for (auto _ : state) {
    support::TempDir dir;
    support::AgentProcess agent(AGENT_EXECUTABLE, {"run"},
                                {{"XDG_DATA_HOME", dir.path().string()},
                                 {"TMPDIR", dir.path().string()},
                                 {"VANTREL_AGENT_LOG", "debug"}});
    auto ready = agent.wait_for_log("agent ready");
    if (!ready) {
      state.SkipWithError("agent did not start");
      return;
    }
    if (auto failed = support::shipped::activate(dir.path() / "Vantrel Ruridu" / "agent.db");
        !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto endpoint =
        json::parse(support::read_text(dir.path() / "Vantrel Ruridu" / "agent.endpoint"));
    support::WsClient ws(port, "/rpc", std::chrono::seconds(600));
    ws.call({{"jsonrpc", "2.0"},
             {"id", 0},
             {"method", "hello"},
             {"params", {{"token", endpoint["token"]}, {"client_id", "ui-bench"}}}});
    auto resolved = ws.call({{"jsonrpc", "2.0"},
                             {"id", 2},
                             {"method", "profile.resolve_slice_once"},
                             {"params", json::object()}});
    if (!resolved.contains("result")) {
      state.SkipWithError(resolved.dump().c_str());
      return;
    }
    // The first slice of a fresh agent, then a second one (the daemon's engine option list is
    // kept from the first by then).
    auto slice = [&](int id) -> std::optional<double> {
      auto t0 = std::chrono::steady_clock::now();
      ws.send(json{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "agent.slice.file"},
                   {"params", {{"input", model.string()}}}}
                  .dump());
      std::string final_state;
      while (auto text = ws.recv()) {
        auto msg = json::parse(*text);
        if (msg.value("method", "") != "agent.slice.event") continue;
        final_state = msg["params"]["state"];
        if (final_state != "slicing") break;
      }
      auto t1 = std::chrono::steady_clock::now();
      if (final_state != "completed") {
        state.SkipWithError(("slice ended " + final_state).c_str());
        return std::nullopt;
      }
      return std::chrono::duration<double>(t1 - t0).count();
    };
    auto first = slice(1);
    if (!first) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slot frees after the event
    auto second = slice(3);
    if (!second) return;
    const double agent_s = *first;
    state.counters["agent_total_s"] = agent_s;
    state.counters["agent_second_s"] = *second;
    std::string log = agent.stderr_text();
    auto at = log.find(": engine ");
    if (at != std::string::npos) state.counters["engine_s"] = std::stod(log.substr(at + 9));

    // The bare engine on the same model and options, placed where the agent places it.
    auto engine = slicer_daemon::engine_path();
    const json& config = resolved["result"]["resolved_config"];
    auto translated = slicer_daemon::translate_config(config, slicer_daemon::shipped_catalog(),
                                                      slicer_daemon::engine_option_names(engine));
    fs::path bare = work_dir() / "agent-bare";
    fs::create_directories(bare);
    std::ofstream(bare / "config.ini") << slicer_daemon::to_ini(translated.options);
    const auto& area = config["machine"]["printable_area"];
    slicer_daemon::EngineRun run{{model.string()},
                                 bare / "config.ini",
                                 bare / "out.gcode",
                                 bare,
                                 area[2][0].get<double>() / 2,
                                 area[2][1].get<double>() / 2};
    fs::remove(run.output);
    auto b0 = std::chrono::steady_clock::now();
    auto r = slicer_daemon::run_engine(engine, run);
    auto b1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    const double bare_s = std::chrono::duration<double>(b1 - b0).count();
    state.counters["bare_engine_s"] = bare_s;
    state.counters["agent_over_bare"] = agent_s / bare_s;
    state.counters["second_over_bare"] = *second / bare_s;
  }
}

BENCHMARK(BM_BareEngine)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Daemon)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentSlice)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
