// Printing through the real agent against the fake Moonraker on 127.0.0.1:
// - a 200 MB and a 1 GiB G-code file through agent.print.submit until `uploaded` (MB/s, and the
//   agent's peak RSS beside the file size), beside `curl -F root=gcodes -F file=@...` to the same
//   fake in the same run;
// - submit-to-`printing` latency of a small file (median and p99 of 100), beside curl's upload.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "../common/ws_call.hpp"
#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/ws_client.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::filesystem::path kAgent = AGENT_EXECUTABLE;

// Peak resident memory of a live process, from Linux's /proc. The value is in kB, so a line
// reading 204800 kB gives 200 MiB; stod skips the leading blanks and stops at the unit. Returns 0
// if the file or the line is not there, so call it before the process exits.
double vm_hwm_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Writes exactly size bytes by repeating a 1 MiB block, so even a 1 GiB file needs little memory
// here. The last write is cut to what remains: for 64 KiB, the only write is 65536 bytes of the
// first block.
void write_gcode(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string line = "G1 X10.000 Y10.000 E0.12345\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  // The 28-byte line does not divide 1 MiB evenly, so the filled block overshoots by 24 bytes and
  // is trimmed. The file size is exact, but a line may be cut where blocks meet.
  block.resize(1 << 20);
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

// curl uploading the file as the printer's own form expects; the seconds it took.
double curl_upload(const std::filesystem::path& file, const std::string& address) {
  std::string form_file = "file=@" + file.string();
  std::string url = "http://" + address + "/server/files/upload";
  std::vector<std::string> args{"curl",        "-s", "-o",      "/dev/null", "-F",
                                "root=gcodes", "-F", form_file, url};
  // The clock starts before curl is launched, so its process start-up is part of the result, which
  // weighs more on the small file.
  auto t0 = Clock::now();
  if (!platform::run_child({.argv = std::move(args)})) {
    throw std::runtime_error("curl could not be started");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A running agent with its own data directory and an open, authenticated socket. Member order
// matters: process takes its environment from dir, so dir is declared first and destroyed after
// it.
struct Agent {
  Agent()
      : process(kAgent, {"run"},
                {{"XDG_DATA_HOME", dir.path().string()},
                 {"TMPDIR", dir.path().string()},
                 {"VANTREL_AGENT_LOG", ""}}) {
    // The port is known only from this log line, and the token file is read after it.
    auto ready = process.wait_for_log("agent ready");
    if (!ready) throw std::runtime_error(process.stderr_text());
    port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto token =
        json::parse(support::read_text(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
    ws = std::make_unique<support::WsClient>(port, "/rpc", 120s);
    call("hello", json{{"token", token}, {"client_id", "ui-bench"}});
  }
  // Closes the socket first, then interrupts the agent and waits for it to exit, so the agent is
  // gone before dir is destroyed.
  ~Agent() {
    ws.reset();
    process.signal(SIGINT);
    process.wait_exit();
  }
  // Raises the counter before each request, so ids on this connection start at 1 and do not
  // repeat. Returns the reply as it came; checking for an error is left to the caller.
  json call(const std::string& method, json params) {
    return bench::ws_call(*ws, ++id, method, params);
  }
  // Adds the printer, connects it and returns the id the agent gave it. If the add reply has no
  // result, converting the null id to a string throws.
  std::string connect(const std::string& address) {
    std::string printer =
        call("agent.printer.add",
             json{{"name", "B"}, {"address", address}, {"kind", "klipper"}})["result"]["id"];
    call("agent.printer.connect", json{{"printer_id", printer}});
    return printer;
  }
  // Submits the file and waits for the job's `state` event.
  void submit_until(const std::string& printer, const std::filesystem::path& file, bool start,
                    const std::string& state) {
    json job = call("agent.print.submit",
                    json{{"printer_id", printer}, {"gcode_path", file.string()}, {"start", start}});
    if (!job.contains("result")) throw std::runtime_error(job.dump());
    // Hides the member counter of the same name for the rest of this function.
    std::string id = job["result"]["id"];
    for (;;) {
      auto text = ws->recv();
      if (!text) throw std::runtime_error("no job event");
      json m = json::parse(*text);
      // Earlier jobs may still send events, since the printing benchmark moves on as soon as a job
      // starts. Matching the job id keeps those from ending this wait.
      if (m.value("method", "") != "agent.job.event" || m["params"]["job_id"] != id) continue;
      if (m["params"]["state"] == state) return;
      // Ends the benchmark at once with the event's text, instead of waiting for a state that a
      // failed job will not reach.
      if (m["params"]["state"] == "failed") throw std::runtime_error(m.dump());
    }
  }

  support::TempDir dir;
  support::AgentProcess process;
  std::uint16_t port = 0;
  std::unique_ptr<support::WsClient> ws;
  int id = 0;
};

support::FakeMoonraker::Options counting() {
  support::FakeMoonraker::Options options;
  options.keep_bodies = false;
  return options;
}

void BM_SubmitUpload(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  // Declared before the agent, so it is destroyed after it and the printer is still there while
  // the agent shuts down.
  support::FakeMoonraker fake(counting());
  fake.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  Agent agent;
  auto file = agent.dir.path() / "big.gcode";
  write_gcode(file, size);
  std::string printer = agent.connect(fake.address());
  double agent_seconds = 0, curl_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    agent.submit_until(printer, file, false, "uploaded");
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    agent_seconds += took;
    // Runs after the agent's time is recorded, so it stays out of the reported time. Alternating
    // the two uploads exposes both to similar machine conditions.
    curl_seconds += curl_upload(file, fake.address());
  }
  // Decimal megabytes over all iterations: 200 MiB is 209.7 MB, so two iterations give 419.4 MB,
  // divided by the summed seconds of each side.
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.counters["agent_MBps"] = mb / agent_seconds;
  state.counters["curl_MBps"] = mb / curl_seconds;
  // Must be read while the agent still runs. The peak never falls during a process's life, but
  // each run has its own Agent, so the figure belongs to one file size.
  state.counters["agent_peak_rss_MiB"] = vm_hwm_mib(agent.process.pid());
  state.counters["file_MiB"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_SubmitUpload)
    ->Arg(200)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

void BM_SubmitToPrinting(benchmark::State& state) {
  support::FakeMoonraker fake(counting());
  fake.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  Agent agent;
  auto file = agent.dir.path() / "small.gcode";
  write_gcode(file, 64 * 1024);
  std::string printer = agent.connect(fake.address());
  std::vector<double> agent_ms, curl_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    agent.submit_until(printer, file, true, "printing");
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    agent_ms.push_back(took * 1000);
    curl_ms.push_back(curl_upload(file, fake.address()) * 1000);
  }
  // Sorts its own copy and clamps the index to the last element. With 100 samples the median is
  // index 50 and p99 is index 99, the slowest sample. Needs at least one sample.
  auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["agent_median_ms"] = percentile(agent_ms, 0.5);
  state.counters["agent_p99_ms"] = percentile(agent_ms, 0.99);
  state.counters["curl_median_ms"] = percentile(curl_ms, 0.5);
  state.counters["curl_p99_ms"] = percentile(curl_ms, 0.99);
}
// The iteration count is fixed because it is also the number of samples behind the percentiles.
BENCHMARK(BM_SubmitToPrinting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
