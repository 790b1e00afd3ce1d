// Printer connections of the real agent against the fake Moonraker on 127.0.0.1:
// - connect to the first status event, beside a bare Beast client opening and subscribing;
// - fan-out latency from a printer's notification to 1 or 3 windows (20 printers connected),
//   beside a bare WebSocket round trip to the same fake;
// - memory and CPU of the agent with 50 printers sending deltas every 250 ms, against none.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../common/ws_call.hpp"
#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::filesystem::path kAgent = std::string(AGENT_EXECUTABLE);

// Reads the file byte for byte. If it can't be opened the result is an empty string, which
// json::parse in the Agent constructor then rejects with an exception.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Scans the status lines for VmRSS, which Linux gives in kB. substr(6) drops the label, and stod
// skips the blanks before the number and stops at the unit, so "VmRSS:   51200 kB" becomes 50.0. A
// process that is gone, or has no such line, gives 0.
double rss_mib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User plus system CPU seconds of a process.
double cpu_seconds(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The second field of the stat line is the command name in parentheses, which may itself hold
  // spaces or parentheses. Starting after the last ')' keeps such a name from shifting the fields;
  // close + 2 skips the bracket and the blank after it.
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // i follows the field numbers of /proc/<pid>/stat: the first word left after the name is field
  // 3, the state, so user time is read at 14 and system time at 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both times are in clock ticks: with 100 ticks a second, 150 user and 50 system ticks give 2.0
  // seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Median and p99 of the iterations' times, in milliseconds, as counters.
void report_percentiles(benchmark::State& state, std::vector<double> seconds) {
  // Without samples the index below would be out of range, so the counters are left unset.
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  // The indexes are whole-number divisions that stay below the size. With 200 samples the median
  // is element 100 and the p99 element 198 of the sorted times.
  state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1e3;
  state.counters["p99_ms"] = seconds[seconds.size() * 99 / 100] * 1e3;
}

// A Moonraker status notification, whose params are an array of the changed objects and an event
// time. The marker travels as the print duration, and BM_FanOut20Printers recognises it again as
// progress.elapsed_seconds in the agent's event.
json status_push(int marker) {
  return json{{"method", "notify_status_update"},
              {"params", {{{"print_stats", {{"print_duration", marker}}}}, 1.0}}};
}

// A running agent with windows (WebSocket sessions after hello).
struct Agent {
  // Starts the agent with its data folder inside the temporary directory, then opens the windows.
  // The order matters: the "agent ready" log line carries the port, and the endpoint file with the
  // token is read only after that line has come. Each window must send hello with the token before
  // the benchmarks use it for other calls.
  explicit Agent(int windows)
      : process(kAgent, {"run"},
                {{"XDG_DATA_HOME", dir.path().string()}, {"VANTREL_AGENT_LOG", ""}}) {
    auto ready = process.wait_for_log("agent ready");
    // No ready line means the agent did not come up; its stderr goes into the exception as the
    // only trace of why.
    if (!ready) throw std::runtime_error(process.stderr_text());
    port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto token = json::parse(read(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
    for (int i = 0; i < windows; ++i) {
      clients.push_back(std::make_unique<support::WsClient>(port, "/rpc", 10s));
      call(*clients.back(), "hello", json{{"token", token}, {"client_id", "ui-bench"}});
    }
  }
  // Closes the windows first, then interrupts the agent and waits for its exit. Only after this
  // body are the members destroyed, so the temporary directory outlives the process that writes
  // into it.
  ~Agent() {
    clients.clear();
    process.signal(SIGINT);
    process.wait_exit();
  }
  // The request id is shared by all windows, so no two calls of one Agent carry the same id,
  // whichever session they go through.
  json call(support::WsClient& ws, const std::string& method, json params) {
    return bench::ws_call(ws, ++id, method, params);
  }
  // Adds the printer through the first window, so the Agent needs at least one. The address
  // doubles as the name, which keeps the fakes apart. The return does not tell that the printer is
  // subscribed; callers wait on the fake's subscribe count for that.
  std::string add_and_connect(const std::string& address) {
    auto& ws = *clients.front();
    std::string printer = call(ws, "agent.printer.add",
                               json{{"name", address}, {"address", address}})["result"]["id"];
    call(ws, "agent.printer.connect", json{{"printer_id", printer}});
    return printer;
  }
  // Reads notifications until one satisfies `pred`.
  static void wait_event(support::WsClient& ws, const std::function<bool(const json&)>& pred) {
    // Whatever does not match is read and dropped, so a later wait on the same window can't find
    // it again. A recv without a message ends the benchmark with an exception instead of looping
    // on.
    for (;;) {
      auto text = ws.recv();
      if (!text) throw std::runtime_error("no event");
      json m = json::parse(*text);
      if (m.value("method", "") == "agent.printer.status_event" && pred(m["params"])) return;
    }
  }

  // Declared before the process because members are initialised in this order and the process
  // takes its data path from here; destruction runs the other way round.
  support::TempDir dir;
  support::AgentProcess process;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<support::WsClient>> clients;
  int id = 0;
};

void BM_ConnectToFirstStatus(benchmark::State& state) {
  support::FakeMoonraker fake;
  // The state sent with the subscription is the one the wait below looks for, so events of the
  // connection itself, with other states, don't stop the clock.
  fake.subscribe_status(json{{"print_stats", {{"state", "printing"}}}});
  Agent agent(1);
  auto& ws = *agent.clients.front();
  std::string printer = agent.call(
      ws, "agent.printer.add", json{{"name", "B"}, {"address", fake.address()}})["result"]["id"];
  std::vector<double> took;
  for (auto _ : state) {
    auto t0 = Clock::now();
    agent.call(ws, "agent.printer.connect", json{{"printer_id", printer}});
    Agent::wait_event(ws, [&](const json& s) { return s["state"] == "printing"; });
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The same sample goes to the library as manual time and into the vector for the percentiles,
    // so the disconnect that follows counts in neither. The disconnect puts the printer back to
    // unconnected for the next iteration.
    state.SetIterationTime(took.back());
    agent.call(ws, "agent.printer.disconnect", json{{"printer_id", printer}});
  }
  report_percentiles(state, std::move(took));
}
BENCHMARK(BM_ConnectToFirstStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The same open and subscribe by a bare Beast client, with no agent in between.
void BM_BareOpenAndSubscribe(benchmark::State& state) {
  support::FakeMoonraker fake;
  asio::io_context io;
  std::vector<double> took;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // A new stream for each iteration, since the figure includes opening the TCP connection and
    // the WebSocket handshake; only the io_context is reused.
    beast::websocket::stream<beast::tcp_stream> ws(io);
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(fake.port())));
    ws.handshake(fake.address(), "/websocket");
    ws.write(asio::buffer(json{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "printer.objects.subscribe"},
                               {"params", {{"objects", json::object()}}}}
                              .dump()));
    beast::flat_buffer buffer;
    // The first message from the fake stops the clock; its content is not looked at.
    ws.read(buffer);
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    state.SetIterationTime(took.back());
    beast::error_code ignored;
    // Closes the TCP socket without a WebSocket closing handshake. It comes after the sample is
    // taken, and an error here has no bearing on the figure.
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  report_percentiles(state, std::move(took));
}
BENCHMARK(BM_BareOpenAndSubscribe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FanOut20Printers(benchmark::State& state) {
  const int windows = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<support::FakeMoonraker>> fakes;
  for (int i = 0; i < 20; ++i) fakes.push_back(std::make_unique<support::FakeMoonraker>());
  // Declared after the fakes, so it is destroyed before them: the agent has been stopped by the
  // time its printers go away.
  Agent agent(windows);
  for (auto& f : fakes) agent.add_and_connect(f->address());
  for (auto& f : fakes) {
    f->wait_until([](const auto& x) { return x.subscribe_count() >= 1; });
  }
  // The subscribe count shows only that the requests reached the fakes; the pause gives the agent
  // time to take in the replies and pass on its first events.
  std::this_thread::sleep_for(200ms);
  int marker = 1000;
  for (auto _ : state) {
    ++marker;
    // The marker picks the printer in turn: 1001 goes to fake 1, 1002 to fake 2, 1020 to fake 0.
    // As it grows with each push, an event left from an earlier iteration can't be taken for the
    // current one.
    auto& fake = *fakes[static_cast<std::size_t>(marker) % fakes.size()];
    auto t0 = Clock::now();
    fake.push(status_push(marker));
    for (auto& ws : agent.clients) {
      // The windows are read one after the other, but an event that has already reached a later
      // window waits in its connection, so the time is that of the slowest window, not a sum. The
      // is_object test comes first because indexing a null progress by key would throw.
      Agent::wait_event(*ws, [&](const json& s) {
        return s["progress"].is_object() && s["progress"]["elapsed_seconds"] == marker;
      });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_FanOut20Printers)
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// A bare WebSocket round trip to the same fake: a command and its reply.
void BM_BareWebSocketRoundTrip(benchmark::State& state) {
  support::FakeMoonraker fake;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  asio::ip::tcp::resolver resolver(io);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(fake.port())));
  ws.handshake(fake.address(), "/websocket");
  int id = 0;
  beast::flat_buffer buffer;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ws.write(asio::buffer(json{
        {"jsonrpc", "2.0"}, {"id", ++id}, {"method", "printer.info"}, {"params", json::object()}}
                              .dump()));
    ws.read(buffer);
    // read appends to the buffer, so without this the replies of all iterations would pile up in
    // it.
    buffer.consume(buffer.size());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_BareWebSocketRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// Agent RSS and CPU over 10 s while `printers` fakes push a delta every 250 ms each.
void BM_PrintersSendingDeltas(benchmark::State& state) {
  // With 0 there are no fakes and no pushes, and the agent idles with its one window for the same
  // 10 seconds; that is the baseline.
  const int printers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<support::FakeMoonraker>> fakes;
  for (int i = 0; i < printers; ++i) fakes.push_back(std::make_unique<support::FakeMoonraker>());
  Agent agent(1);
  for (auto& f : fakes) agent.add_and_connect(f->address());
  for (auto& f : fakes) f->wait_until([](const auto& x) { return x.subscribe_count() >= 1; });
  double rss = 0, cpu = 0;
  for (auto _ : state) {
    double cpu0 = cpu_seconds(agent.process.pid());
    auto end = Clock::now() + 10s;
    int marker = 0;
    // The window drains its events on a thread of its own, as a real window would.
    std::atomic<bool> stop{false};
    // While it runs, this thread alone reads the window. Without fakes it ends at once, as there
    // would be no push to wake it from recv.
    std::thread reader([&] {
      while (!stop && !fakes.empty()) agent.clients.front()->recv();
    });
    while (Clock::now() < end) {
      ++marker;
      for (auto& f : fakes) f->push(status_push(marker));
      // All fakes push, then the loop sleeps, which makes about 40 rounds in 10 seconds, or some
      // 2,000 deltas with 50 printers. The growing marker makes each round a real change.
      std::this_thread::sleep_for(250ms);
    }
    // Set before the push: the other way round, the reader could take that last event, still find
    // stop false and go back to waiting in recv.
    stop = true;
    // One more event wakes the reader so that it sees the stop.
    if (!fakes.empty()) fakes.front()->push(status_push(-1));
    reader.join();
    // Read after the join, while the agent is still running; once it had exited, /proc would have
    // no figures for it.
    cpu = cpu_seconds(agent.process.pid()) - cpu0;
    rss = rss_mib(agent.process.pid());
  }
  state.counters["rss_mib"] = rss;
  // Share of one core over the 10 seconds: 0.5 CPU seconds give 5 %, and an agent busy on several
  // threads can pass 100 %.
  state.counters["cpu_pct"] = cpu / 10.0 * 100.0;
}
BENCHMARK(BM_PrintersSendingDeltas)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
