// agent.printer.list (10 printers) through the real /rpc endpoint and router, one connection and
// eight concurrent ones, beside a bare Beast WebSocket echo server on the same runtime: the
// difference is what the session, the router and the store add to the transport. preset.list
// runs over 1,000 user presets (50 own values each) and setting.set writes one user preset.
// BM_PresetListMemory reports the resident memory with the shipped presets alone, with the
// 1,000 user presets, and after 10,000 preset.list calls.
//
// items_per_second is the total call rate over all connections; p50_us and p99_us are the
// per-call latencies (averaged over the connections' own percentiles).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "core/db.hpp"
#include "core/printers_db.hpp"
#include "dispatch/method_table.hpp"
#include "dispatch/printers/printer_registry.hpp"
#include "dispatch/router.hpp"
#include "main/state_testing.hpp"
#include "profile/store/store.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using asio::ip::tcp;

asio::awaitable<void> echo_session(tcp::socket socket) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  try {
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The client left.
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    base::spawn(asio::make_strand(acceptor.get_executor()), echo_session(std::move(socket)),
                asio::detached);
  }
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// 1,000 user process presets under the shipped one, each with 50 own values (catalog defaults);
// the first is made active for setting.set.
void add_user_presets(profile::store::PresetStore& store) {
  const record::Uuid shipped = *record::Uuid::parse("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
  std::vector<const profile::settings::SettingDef*> defs;
  const auto catalog = store.settings_schema();
  for (const auto& def : catalog.defs) {
    if (def.scope == record::SettingScope::Process && defs.size() < 50) defs.push_back(&def);
  }
  for (int i = 0; i < 1000; ++i) {
    requests::Preset p;
    p.schema_version = catalog.schema_version;
    p.id = record::Uuid::v4();
    p.kind = record::PresetKind::Process;
    p.source = record::PresetSource::User;
    p.vendor_id = "user";
    p.display_name = "Bench " + std::to_string(i);
    p.version = 1;
    p.inherits_id = shipped;
    for (const auto* def : defs) p.values.insert_or_assign(def->key, def->default_value);
    p.created_at = record::DateTime::now();
    p.updated_at = p.created_at;
    if (!store.save_preset(p)) throw std::runtime_error("save_preset failed");
    if (i == 0 && !store.activate_preset(record::PresetKind::Process, p.id)) {
      throw std::runtime_error("activate failed");
    }
  }
}

struct Servers {
  base::Runtime runtime{4, 4};
  fs::path dir;
  std::shared_ptr<core::AgentState> agent;
  std::string token = std::string(64, 'a');
  server::Listener listener;
  std::unique_ptr<tcp::acceptor> echo;
  std::uint16_t echo_port = 0;
  double rss_shipped_mb = 0;
  double rss_presets_mb = 0;

  Servers() {
    base::keep_large_blocks_apart();       // as the agent does first thing
    base::log::install(nullptr, "error");  // connection churn is not the figure
    runtime.start();
    dir = fs::temp_directory_path() / ("bench_dispatch_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The whole state, as the agent builds it; the profile families run their store work on the
    // runtime's blocking pool.
    agent = startup::testing::whole_state(dir, runtime);
    rss_shipped_mb = resident_mb();
    {
      auto conn = agent->db->lock();
      for (int i = 0; i < 10; ++i) {
        printers_db::upsert_printer(*conn, "Printer " + std::to_string(i),
                                    "192.168.1." + std::to_string(10 + i) + ":7125", "klipper",
                                    std::nullopt);
      }
    }
    add_user_presets(*agent->presets);
    rss_presets_mb = resident_mb();
    listener = server::start(
        runtime, server::ServerState{.agent = agent,
                                     .token = std::make_shared<const std::string>(token),
                                     .dispatch = dispatch::dispatch,
                                     .methods = dispatch::method_directory()});
    echo = std::make_unique<tcp::acceptor>(runtime.io(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    echo_port = echo->local_endpoint().port();
    base::spawn(asio::make_strand(runtime.io()), echo_accept(*echo), asio::detached);
  }
  ~Servers() {
    listener.shutdown();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

const std::string kListRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"agent.printer.list","params":null})";

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void run_calls(benchmark::State& state, support::WsClient& ws, const std::string& request,
               const char* expect) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ws.send(request);
    auto reply = ws.recv();
    // Notifications (a setting write's preset events) come on the same connection.
    while (reply && reply->starts_with(R"({"jsonrpc":"2.0","method")")) reply = ws.recv();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    if (expect && reply->find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + *reply).c_str());
      break;
    }
  }
  report_latencies(state, micros);
}

void rpc_calls(benchmark::State& state, const std::string& request, const char* expect) {
  auto& s = servers();
  support::WsClient ws(s.listener.port);
  auto hello = ws.call({{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "hello"},
                        {"params", {{"token", s.token}, {"client_id", "ui-bench"}}}});
  if (!hello.contains("result")) {
    state.SkipWithError("hello refused");
    return;
  }
  run_calls(state, ws, request, expect);
}

void BM_PrinterList(benchmark::State& state) { rpc_calls(state, kListRequest, "\"printers\""); }

// The same session and router without the store: what the database part of the call costs.
void BM_PrefsGet(benchmark::State& state) {
  rpc_calls(state, R"({"jsonrpc":"2.0","id":1,"method":"agent.prefs.get"})", "\"language\"");
}

void BM_BareBeastEcho(benchmark::State& state) {
  auto& s = servers();
  support::WsClient ws(s.echo_port, "/");
  run_calls(state, ws, kListRequest, nullptr);
}

// The arm alone, called directly: the store query and the reply value, no transport.
void BM_PrinterListArm(benchmark::State& state) {
  auto& s = servers();
  for (auto _ : state) {
    auto result = dispatch::printers::printer_registry::list(
        dispatch::Call{s.agent, {}, "agent.printer.list"});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PresetList(benchmark::State& state) {
  rpc_calls(state, R"({"jsonrpc":"2.0","id":1,"method":"preset.list","params":{"source":"user"}})",
            "\"Bench 999\"");
}

void BM_SettingSet(benchmark::State& state) {
  rpc_calls(state,
            R"({"jsonrpc":"2.0","id":1,"method":"setting.set","params":{"scope":"Process",)"
            R"("key":"wall_loops","value":3}})",
            "\"event_id\"");
}

void BM_PresetListMemory(benchmark::State& state) {
  auto& s = servers();
  rpc_calls(state, R"({"jsonrpc":"2.0","id":1,"method":"preset.list","params":null})",
            "\"Bench 999\"");
  state.counters["rss_shipped_mb"] = s.rss_shipped_mb;
  state.counters["rss_1000_presets_mb"] = s.rss_presets_mb;
  state.counters["rss_after_calls_mb"] = resident_mb();
}

// The arm alone: the store listing and the reply value, no transport.
void BM_PresetListArm(benchmark::State& state) {
  auto& s = servers();
  const nlohmann::json params = {{"source", "user"}};
  for (auto _ : state) {
    auto result = dispatch::find_route("preset.list")
                      .handler.direct()(dispatch::Call{s.agent, {}, "preset.list", params});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rss_shipped_mb"] = s.rss_shipped_mb;
  state.counters["rss_1000_presets_mb"] = s.rss_presets_mb;
  state.counters["rss_after_calls_mb"] = resident_mb();
}

BENCHMARK(BM_PresetListArm)->Threads(1)->UseRealTime();
BENCHMARK(BM_PresetList)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SettingSet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PresetListMemory)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_PrinterListArm)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PrinterList)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PrefsGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareBeastEcho)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  servers();  // start both servers before any benchmark thread runs
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
