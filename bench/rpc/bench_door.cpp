// The /rpc door under a crowd that never says hello, on the real agent binary: how long a window
// waits from its connect to the answer of its hello
// - behind N upgrades sent at once that stay silent (100, 1,000, 2,000);
// - among 512 clients that open a silent upgrade again as soon as the agent ends theirs.
// Each figure is the window's seconds as a counter (window_hello_s, the worst of its rounds).
// BENCH_AGENT=/path/to/vantrel-slicer-agent measures another build of the agent.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/spawn.hpp"
#include "support/agent_process.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::filesystem::path agent_binary() {
  const char* other = std::getenv("BENCH_AGENT");
  return other && *other ? std::filesystem::path(other) : std::filesystem::path(AGENT_EXECUTABLE);
}

// Room for this process's end of every connection.
void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

struct Agent {
  Agent() : process(agent_binary(), {"run"}, env()) {
    auto ready = process.wait_for_log("agent ready");
    if (!ready) throw std::runtime_error(process.stderr_text());
    port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token = json::parse(support::read_text(support::data_folder(dir) / "agent.endpoint"))["token"];
  }
  ~Agent() {
    process.signal(SIGTERM);
    process.wait_exit();
  }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", dir.path().string()}, {"VANTREL_AGENT_LOG", ""}};
  }

  support::TempDir dir;
  support::AgentProcess process;
  std::uint16_t port = 0;
  json token;
};

// Seconds from the window's connect to its hello's answer.
double window_hello(const Agent& agent) {
  const auto t0 = Clock::now();
  support::WsClient ws(agent.port, "/rpc", std::chrono::seconds(120));
  ws.send(json{{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "hello"},
               {"params", {{"token", agent.token}, {"client_id", "ui-bench"}}}}
              .dump());
  auto reply = ws.recv();
  if (!reply || !json::parse(*reply).contains("result")) {
    throw std::runtime_error("the window's hello was not answered");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// N silent upgrades sent at once, then the window, on a fresh agent each round.
void BM_WindowBehindSilentUpgrades(benchmark::State& state) {
  raise_descriptor_limit();
  const int n = static_cast<int>(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    Agent agent;
    asio::io_context io;
    std::atomic<int> sent{0};
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> silent;
    for (int i = 0; i < n; ++i) {
      auto& ws = *silent.emplace_back(std::make_unique<websocket::stream<tcp::socket>>(io));
      ws.next_layer().async_connect(
          {asio::ip::make_address_v4("127.0.0.1"), agent.port}, [&ws, &sent](beast::error_code ec) {
            sent.fetch_add(1);
            if (!ec) ws.async_handshake("127.0.0.1", "/rpc", [](beast::error_code) {});
          });
    }
    std::thread crowd([&io] { io.run(); });
    // Their connects (and with them their upgrade requests) are all out before the window's.
    while (sent.load() < n) std::this_thread::yield();
    const double seconds = window_hello(agent);
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
    io.stop();
    crowd.join();
  }
  state.counters["window_hello_s"] = worst;
}
BENCHMARK(BM_WindowBehindSilentUpgrades)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

asio::awaitable<void> reopen_silently(std::uint16_t port, std::atomic<bool>& stop,
                                      std::atomic<int>& upgraded) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  while (!stop.load()) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    auto [ec] = co_await ws.next_layer().async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), port}, tuple);
    if (ec) continue;
    auto [handshake_ec] = co_await ws.async_handshake("127.0.0.1", "/rpc", tuple);
    if (handshake_ec) continue;
    upgraded.fetch_add(1);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, tuple);  // nothing comes but the end
  }
}

// 512 clients reopening silent upgrades, then the window, several times against one agent.
void BM_WindowAmongReopeningClients(benchmark::State& state) {
  raise_descriptor_limit();
  const int clients = static_cast<int>(state.range(0));
  Agent agent;
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<int> upgraded{0};
  for (int i = 0; i < clients; ++i) {
    base::spawn(asio::make_strand(io), reopen_silently(agent.port, stop, upgraded), asio::detached);
  }
  std::vector<std::thread> crowd;
  for (int i = 0; i < 2; ++i) crowd.emplace_back([&io] { io.run(); });
  // Each window comes in the thick of it: every client has been ended and has come back since the
  // last one.
  auto churned = [&](int rounds) {
    const int target = upgraded.load() + rounds * clients;
    while (upgraded.load() < target) std::this_thread::yield();
  };
  churned(2);
  double worst = 0;
  for (auto _ : state) {
    churned(1);
    const double seconds = window_hello(agent);
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
  }
  stop = true;
  io.stop();
  for (auto& thread : crowd) thread.join();
  state.counters["window_hello_s"] = worst;
  state.counters["upgrades"] = upgraded.load();
}
BENCHMARK(BM_WindowAmongReopeningClients)
    ->Arg(512)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
