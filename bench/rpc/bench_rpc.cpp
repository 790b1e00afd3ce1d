// The agent from the outside: how long until "agent ready" and how much memory it holds then,
// and how long one `hello` takes on an open connection compared with a bare echo server.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/agent_process.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kAgent = AGENT_EXECUTABLE;

std::map<std::string, std::string> env_for(const support::TempDir& dir) {
  return {{"XDG_DATA_HOME", dir.path().string()}, {"VANTREL_AGENT_LOG", ""}};
}

double rss_mib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One start: seconds until "agent ready"; stops the agent afterwards.
double start_once(const support::TempDir& dir, double* rss) {
  auto t0 = Clock::now();
  support::AgentProcess agent(kAgent, {"run"}, env_for(dir));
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
    ->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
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
    ->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Round trips of `send` on one connection: median and p99 in microseconds as counters.
void measure_round_trips(benchmark::State& state, support::WsClient& ws, const std::string& text) {
  constexpr int kRounds = 10000;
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

void BM_HelloRoundTrip_Agent(benchmark::State& state) {
  support::TempDir dir;
  support::AgentProcess agent(kAgent, {"run"}, env_for(dir));
  auto ready = agent.wait_for_log("agent ready");
  if (!ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  std::ifstream file(dir.path() / "Vantrel Ruridu" / "agent.endpoint");
  json endpoint = json::parse(file);
  support::WsClient ws(endpoint["port"].get<std::uint16_t>());
  std::string hello =
      json{{"id", 1}, {"method", "hello"},
           {"params", {{"token", endpoint["token"]}, {"client_id", "ui-bench"}}}}
          .dump();
  measure_round_trips(state, ws, hello);
  agent.signal(SIGINT);
  agent.wait_exit();
}
BENCHMARK(BM_HelloRoundTrip_Agent)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: a bare Beast WebSocket echo server on 127.0.0.1, one io thread.
asio::awaitable<void> echo_session(beast::websocket::stream<asio::ip::tcp::socket> ws) {
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

void BM_EchoRoundTrip_BareBeast(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await echo_session(beast::websocket::stream<asio::ip::tcp::socket>(std::move(socket)));
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  {
    support::WsClient ws(port, "/");
    std::string text = json{{"id", 1}, {"method", "hello"}, {"params", {{"token", std::string(64, 'a')}}}}.dump();
    measure_round_trips(state, ws, text);
    ws.close();
  }
  io.stop();
  server.join();
}
BENCHMARK(BM_EchoRoundTrip_BareBeast)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
