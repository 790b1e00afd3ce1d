// The job watcher's work per printer status report, with 10, 1,000 and 100,000 jobs of the printer
// in the jobs store (one printing, the rest finished). Each iteration sends the watcher a batch of
// the printer's reports on its status channel, as the session publishes them: 100 reports of the
// print going on (its total time growing), then one that pauses it and one that resumes it, and
// waits until the window has heard the job resumed. The figure is the time per report; it stays
// flat in the number of jobs, since a report looks up no job but the one its print is bound to.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/db.hpp"
#include "core/job_tracker.hpp"
#include "core/jobs.hpp"
#include "core/printers_db.hpp"
#include "main/state_testing.hpp"
#include "print_jobs/watcher.hpp"
#include "state/agent_state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kReports = 100;  // progress reports per batch, besides the pause and the resume

struct Agent {
  fs::path dir;
  base::Runtime runtime{2, 2, 1};
  std::shared_ptr<core::AgentState> state;
  base::Receiver<core::JobEvent> jobs = core::EventSenders{}.job.subscribe();
  std::string printer_id;
  std::string job_id;
  double total = 1;

  explicit Agent(int job_count) {
    base::log::install(nullptr, "error");
    dir = fs::temp_directory_path() /
          ("bench_job_watcher_" + std::to_string(::getpid()) + "_" + std::to_string(job_count));
    fs::remove_all(dir);
    state = startup::testing::whole_state(dir, runtime);
    runtime.start();
    {
      auto conn = state->db->lock();
      printer_id = printers_db::insert_printer(*conn, "P", "127.0.0.1:1", "klipper", {}).id;
      db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
      for (int i = 0; i + 1 < job_count; ++i) {
        auto id = jobs::insert_job(*conn, printer_id, std::nullopt, {}).id;
        jobs::set_printer_file(*conn, id, "old.gcode");
        for (auto to : {jobs::JobState::Uploading, jobs::JobState::Uploaded,
                        jobs::JobState::Printing, jobs::JobState::Completed}) {
          jobs::transition(*conn, id, to, std::nullopt);
        }
      }
      job_id = jobs::insert_job(*conn, printer_id, std::nullopt, {}).id;
      jobs::set_printer_file(*conn, job_id, "bench.gcode");
      for (auto to :
           {jobs::JobState::Uploading, jobs::JobState::Uploaded, jobs::JobState::Printing}) {
        jobs::transition(*conn, job_id, to, std::nullopt);
      }
      tx.commit();
    }
    jobs = state->events.job.subscribe();
    print_jobs::start_job_watcher(state);
    // The printer's first report binds the print to its job.
    auto first = report("printing");
    first.print.named_file = true;
    first.print.whole = true;
    state->events.printer_status.send(first);
    for (;;) {
      {
        std::lock_guard lock(state->job_tracker->printing_mutex);
        if (state->job_tracker->bound_print(printer_id) == job_id) break;
      }
      std::this_thread::yield();
    }
  }

  ~Agent() {
    state->events.printer_status = base::Broadcast<core::PrinterStatusEvent>(1);
    runtime.stop();
    runtime.join();
    state.reset();
    fs::remove_all(dir);
  }

  core::PrinterStatusEvent report(const std::string& print_state) {
    total += 0.25;
    core::PrinterStatusEvent event;
    const std::string shown = print_state == "paused" ? "paused" : "printing";
    event.value = json{{"printer_id", printer_id},
                       {"state", shown},
                       {"progress", {{"filename", "bench.gcode"}, {"elapsed_seconds", 0}}},
                       {"print_cancelled", false}};
    event.print.state = shown;
    event.print.print_state = print_state;
    event.print.file = "bench.gcode";
    event.print.total_duration = total;
    event.print.named_total_duration = total;
    event.print.named_print_state = print_state;
    return event;
  }

  // Until the window hears the job in `state_text`.
  void await_job(const std::string& state_text) {
    for (;;) {
      auto got = jobs.try_recv();
      if (got.status == base::RecvStatus::Value) {
        if (got.value->value.value("state", "") == state_text) return;
        continue;
      }
      std::this_thread::yield();
    }
  }
};

void BM_ReportsPerJobCount(benchmark::State& bench) {
  Agent agent(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    for (int i = 0; i < kReports; ++i) {
      auto going = agent.report("printing");
      going.print.named_print_state.reset();
      agent.state->events.printer_status.send(going);
    }
    agent.state->events.printer_status.send(agent.report("paused"));
    agent.await_job("paused");
    agent.state->events.printer_status.send(agent.report("printing"));
    agent.await_job("printing");
  }
  bench.SetItemsProcessed(bench.iterations() * (kReports + 2));
  bench.counters["per_report"] =
      benchmark::Counter(static_cast<double>(bench.iterations() * (kReports + 2)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReportsPerJobCount)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
