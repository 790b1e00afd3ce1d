// The agent from the outside, each figure beside its floor measured in the same run:
// - start to "agent ready" beside the keystore's Argon2id derivation done in-process and in a
//   fresh process of its own;
// - round trips of `hello`, `agent.prefs.get` and `agent.printer.list` (10 printers) on one
//   connection, and `agent.prefs.get` calls per second over 8 connections, beside a bare Beast
//   JSON-RPC echo (parse, reply, write) driven by the same client;
// - resident memory idle, and one second after a 60 MiB message and an 8 MiB chat save.
// BENCH_AGENT=/path/to/vantrel-slicer-agent measures another build of the agent.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/spawn.hpp"
#include "core/keystore.hpp"
#include "platform/child_process.hpp"
#include "server/session.hpp"
#include "support/agent_process.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::filesystem::path agent_binary() {
  const char* other = std::getenv("BENCH_AGENT");
  return other && *other ? std::filesystem::path(other) : std::filesystem::path(AGENT_EXECUTABLE);
}

std::map<std::string, std::string> env_for(const support::TempDir& dir) {
  return {{"XDG_DATA_HOME", dir.path().string()}, {"VANTREL_AGENT_LOG", ""}};
}

// One line of /proc/<pid>/status in MiB ("VmRSS:", "RssAnon:").
double status_mib(int pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

double rss_mib(int pid) { return status_mib(pid, "VmRSS:"); }

// The agent's own memory (heap, stacks, written data) without the clean pages of the executable
// and the shared libraries, which the resident size counts as well.
double anon_mib(int pid) { return status_mib(pid, "RssAnon:"); }

// One start: seconds until "agent ready"; stops the agent afterwards.
double start_once(const support::TempDir& dir, double* rss) {
  auto t0 = Clock::now();
  support::AgentProcess agent(agent_binary(), {"run"}, env_for(dir));
  if (!agent.wait_for_log("agent ready")) throw std::runtime_error(agent.stderr_text());
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rss) *rss = rss_mib(agent.pid());
  agent.signal(SIGINT);
  agent.wait_exit();
  return seconds;
}

void BM_StartToReady_EmptyFolder(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    support::TempDir dir;
    state.SetIterationTime(start_once(dir, &rss));
  }
  state.counters["rss_MiB"] = rss;
}
BENCHMARK(BM_StartToReady_EmptyFolder)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_StartToReady_WarmFolder(benchmark::State& state) {
  static support::TempDir dir;
  static bool warmed = (start_once(dir, nullptr), true);
  (void)warmed;
  double rss = 0;
  for (auto _ : state) state.SetIterationTime(start_once(dir, &rss));
  state.counters["rss_MiB"] = rss;
}
BENCHMARK(BM_StartToReady_WarmFolder)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The floor of a start: the keystore's own key derivation (salt read, Argon2id) in this process.
void BM_KeystoreDerivation_InProcess(benchmark::State& state) {
  support::TempDir dir;
  keystore::open(dir.path() / "keystore");  // the salt exists from here on, as in a warm folder
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto store = keystore::open(dir.path() / "keystore");
    benchmark::DoNotOptimize(store);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_KeystoreDerivation_InProcess)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The same derivation in a process of its own that loads nothing but libsodium: spawn to exit.
// Repeated in one process, the derivation reuses memory the process has touched before; a fresh
// process first touches every page of the 19 MiB work area, which costs much more on a virtual
// machine with shadow page tables. This is the floor of a start on such a machine.
void BM_KeystoreDerivation_FreshProcess(benchmark::State& state) {
  support::TempDir dir;
  keystore::open(dir.path() / "keystore");
  std::string tool = std::filesystem::path(FRESH_DERIVATION_EXECUTABLE).string();
  std::string salt = (dir.path() / "keystore" / "salt.bin").string();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto status = platform::run_child({.argv = {tool, salt}});
    if (!status) throw std::runtime_error("cannot start " + tool);
    if (!platform::exited_cleanly(*status)) throw std::runtime_error(tool + " failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_KeystoreDerivation_FreshProcess)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Round trips of `text` on one connection: median and p99 in microseconds as counters.
void measure_round_trips(benchmark::State& state, support::WsClient& ws, const std::string& text) {
  constexpr int kRounds = 10000;
  for (int i = 0; i < 200; ++i) {  // warm-up: caches, allocator, branch predictors
    ws.send(text);
    if (!ws.recv()) throw std::runtime_error("no reply");
  }
  std::vector<double> micros;
  micros.reserve(kRounds);
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      ws.send(text);
      if (!ws.recv()) throw std::runtime_error("no reply");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRounds);
}

// `connections` clients, each on its own thread, calling `text` in a loop for one second: the
// total calls per second as a counter.
template <class Connect>
void measure_throughput(benchmark::State& state, int connections, Connect connect,
                        const std::string& text) {
  for (auto _ : state) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<std::int64_t> calls{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&] {
        try {
          auto ws = connect();
          while (!go.load()) std::this_thread::yield();
          std::int64_t mine = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            ws->send(text);
            if (!ws->recv()) throw std::runtime_error("no reply");
            ++mine;
          }
          calls += mine;
        } catch (...) {
          ++failures;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every client connected
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures) state.SkipWithError("a client failed");
    state.counters["calls_per_s"] = static_cast<double>(calls.load()) / seconds;
  }
}

// A running agent with a fresh folder, and the `hello` text that authenticates on it.
struct RunningAgent {
  support::TempDir dir;
  std::unique_ptr<support::AgentProcess> process;
  std::uint16_t port = 0;
  std::string hello;

  RunningAgent() {
    process = std::make_unique<support::AgentProcess>(
        agent_binary(), std::vector<std::string>{"run"}, env_for(dir));
    if (!process->wait_for_log("agent ready")) {
      throw std::runtime_error("agent did not start: " + process->stderr_text());
    }
    std::ifstream file(dir.path() / "Vantrel Ruridu" / "agent.endpoint");
    json endpoint = json::parse(file);
    port = endpoint["port"].get<std::uint16_t>();
    hello = json{{"id", 1},
                 {"jsonrpc", "2.0"},
                 {"method", "hello"},
                 {"params", {{"token", endpoint["token"]}, {"client_id", "ui-bench"}}}}
                .dump();
  }
  ~RunningAgent() {
    process->signal(SIGINT);
    process->wait_exit();
  }
  std::unique_ptr<support::WsClient> connect() const {
    auto ws = std::make_unique<support::WsClient>(port);
    ws->send(hello);
    auto reply = ws->recv();
    if (!reply || json::parse(*reply).contains("error")) throw std::runtime_error("hello refused");
    return ws;
  }
};

std::string call_text(std::string_view method, json params = nullptr) {
  json request{{"id", 7}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) request["params"] = std::move(params);
  return request.dump();
}

void BM_Agent_Hello(benchmark::State& state) {
  RunningAgent agent;
  support::WsClient ws(agent.port);
  measure_round_trips(state, ws, agent.hello);
}
BENCHMARK(BM_Agent_Hello)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Agent_PrefsGet(benchmark::State& state) {
  RunningAgent agent;
  auto ws = agent.connect();
  measure_round_trips(state, *ws, call_text("agent.prefs.get"));
}
BENCHMARK(BM_Agent_PrefsGet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Agent_PrinterList10(benchmark::State& state) {
  RunningAgent agent;
  auto ws = agent.connect();
  for (int i = 0; i < 10; ++i) {
    ws->send(call_text("agent.printer.add", {{"name", fmt::format("Bench {}", i)},
                                             {"address", fmt::format("127.0.0.{}:7125", i + 10)}}));
    auto reply = ws->recv();
    if (!reply || json::parse(*reply).contains("error")) throw std::runtime_error("add refused");
  }
  measure_round_trips(state, *ws, call_text("agent.printer.list"));
}
BENCHMARK(BM_Agent_PrinterList10)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Agent_PrefsGet_8Connections(benchmark::State& state) {
  RunningAgent agent;
  measure_throughput(
      state, 8, [&] { return agent.connect(); }, call_text("agent.prefs.get"));
}
BENCHMARK(BM_Agent_PrefsGet_8Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory idle, and one second after each burst: a 60 MiB text message (not JSON) and
// an 8 MiB chat save.
void BM_Agent_MemoryAfterBurst(benchmark::State& state) {
  RunningAgent agent;
  auto ws = agent.connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state.counters["idle_MiB"] = rss_mib(agent.process->pid());
  state.counters["idle_anon_MiB"] = anon_mib(agent.process->pid());
  for (auto _ : state) {
    std::string big(60u << 20, 'x');
    ws->send(big);
    if (!ws->recv()) throw std::runtime_error("no reply to the big message");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["after_60MiB_MiB"] = rss_mib(agent.process->pid());
    state.counters["after_60MiB_anon_MiB"] = anon_mib(agent.process->pid());
    std::string payload(8u << 20, 'p');
    ws->send(
        call_text("agent.ai.chatSave", {{"id", "bench"}, {"title", "t"}, {"payload", payload}}));
    if (!ws->recv()) throw std::runtime_error("no reply to the chat save");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["after_chat_MiB"] = rss_mib(agent.process->pid());
    state.counters["after_chat_anon_MiB"] = anon_mib(agent.process->pid());
  }
}
BENCHMARK(BM_Agent_MemoryAfterBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: a bare Beast WebSocket JSON-RPC server on 127.0.0.1 that parses each request and
// answers with a result built from it, on `threads` io threads (one coroutine per connection).
asio::awaitable<void> echo_session(beast::websocket::stream<asio::ip::tcp::socket> ws) {
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto data = buffer.cdata();
    json request = json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()),
                               nullptr, false);
    buffer.consume(buffer.size());
    json reply{{"id", request.is_object() ? request.value("id", json()) : json()},
               {"jsonrpc", "2.0"},
               {"result", {{"language", "en"}, {"telemetry_opt_in", "off"}}}};
    std::string text = reply.dump();
    ws.text(true);
    auto [wec, wn] =
        co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// One single-threaded io_context per thread, connections dealt out in turn: the layout with no
// hand-over between threads, so the floor for any number of connections.
class EchoServer {
 public:
  explicit EchoServer(int threads)
      : lanes_(threads), acceptor_(lanes_[0], {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    base::spawn(asio::make_strand(lanes_[0]), accept_loop(), asio::detached);
    for (auto& io : lanes_)
      threads_.emplace_back([&io] {
        auto guard = asio::make_work_guard(io);
        io.run();
      });
  }
  ~EchoServer() {
    for (auto& io : lanes_) io.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (std::size_t i = 0;; ++i) {
      auto& lane = lanes_[i % lanes_.size()];
      auto [ec, socket] =
          co_await acceptor_.async_accept(lane, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      base::spawn(asio::make_strand(lane),
                  echo_session(beast::websocket::stream<asio::ip::tcp::socket>(std::move(socket))),
                  asio::detached);
    }
  }
  std::deque<asio::io_context> lanes_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

const std::string kEchoHello =
    json{{"id", 1},
         {"jsonrpc", "2.0"},
         {"method", "hello"},
         {"params", {{"token", std::string(64, 'a')}, {"client_id", "ui-bench"}}}}
        .dump();

void BM_Echo_Hello(benchmark::State& state) {
  EchoServer echo(1);
  support::WsClient ws(echo.port(), "/");
  measure_round_trips(state, ws, kEchoHello);
  ws.close();
}
BENCHMARK(BM_Echo_Hello)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Echo_PrefsGet(benchmark::State& state) {
  EchoServer echo(1);
  support::WsClient ws(echo.port(), "/");
  measure_round_trips(state, ws, call_text("agent.prefs.get"));
  ws.close();
}
BENCHMARK(BM_Echo_PrefsGet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Echo_PrefsGet_8Connections(benchmark::State& state) {
  EchoServer echo(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  measure_throughput(
      state, 8, [&] { return std::make_unique<support::WsClient>(echo.port(), "/"); },
      call_text("agent.prefs.get"));
}
BENCHMARK(BM_Echo_PrefsGet_8Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

// The wire writer alone, in-process: a result of 200 printer-like objects whose numbers are half
// floats (temperatures, progress, offsets), so the float layout weighs as much as the rest.
json float_heavy_result() {
  json printers = json::array();
  for (int i = 0; i < 200; ++i) {
    printers.push_back({{"id", fmt::format("printer-{}", i)},
                        {"name", fmt::format("Принтер {}", i)},
                        {"online", i % 3 != 0},
                        {"layer", i * 7},
                        {"progress", i / 200.0},
                        {"nozzle_temp", 200.0 + i * 0.37},
                        {"bed_temp", 60.5},
                        {"z_offset", -0.00001 * i},
                        {"flow", 1.5e-7 * i}});
  }
  return {{"printers", std::move(printers)}};
}

void BM_WireText_FloatHeavyResult(benchmark::State& state) {
  const json value = float_heavy_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = server::to_wire(value);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WireText_FloatHeavyResult)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
