#include "slicing/runner.hpp"

#include <signal.h>

#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "profile/resolve/slice_config.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"
#include "slicing/daemon_proc.hpp"
#include "slicing/job_files.hpp"
#include "slicing/job_sequence.hpp"

namespace slicing {
namespace {

namespace asio = boost::asio;

const base::log::Logger kLog{"vantrel_revazi_agent::slicing"};

// The job records the failure's text; the log also keeps the cause where the text leaves it out
// (a full disk under the daemon's failed export), so that the reason is seen without debug logs.
void log_failure(const std::string& input, const RunEnd& end) {
  const std::string& error = end.outcome.error();
  // The input is the caller's path: quoted as every caller value is, not by the kilobyte.
  const std::string quoted_input = base::excerpt(input);
  if (end.cause.empty() || end.cause == error) {
    kLog.warn("slice failed", {{"input", quoted_input}, {"error", error}});
  } else {
    kLog.warn("slice failed", {{"input", quoted_input}, {"error", error}, {"cause", end.cause}});
  }
}

// Shared by a run and its cancel, which may come from any thread.
struct RunControl {
  std::atomic<bool> cancelled{false};
  std::atomic<int> pid{0};
  void kill_daemon() {
    if (int p = pid.load(); p > 0) ::kill(-p, SIGKILL);
  }
};

asio::awaitable<void> claim_slice_output(base::Runtime& runtime, std::shared_ptr<JobFiles> files,
                                         std::string gcode_path) {
  auto link = [files, gcode_path] { files->claim_slice_output(gcode_path); };
  co_await base::run_blocking(runtime.blocking(), link);
}

// The job on a connected daemon, handed only files of the agent's own: the model as the request
// opened it, and an export the agent itself writes into the folder judged at the call.
asio::awaitable<RunEnd> run_on_files(base::Runtime& runtime, DaemonClient& client,
                                     const SliceFileParams& params, nlohmann::json document,
                                     std::shared_ptr<RunControl> control) {
  if (!params.model) {
    co_return RunOutcome(std::unexpected(params.model_error.empty()
                                             ? params.input + ": the model was not opened"
                                             : params.model_error));
  }
  if (params.output && !params.destination) {
    co_return RunOutcome(std::unexpected("output was not checked: " + *params.output));
  }
  auto place = [model = params.model, input = params.input] {
    return JobFiles::make(*model, input);
  };
  std::shared_ptr<JobFiles> files;
  try {
    files = co_await base::run_blocking(runtime.blocking(), place);
  } catch (const std::exception& e) {
    co_return RunOutcome(std::unexpected(std::string(e.what())));
  }
  std::optional<std::string> exported;
  if (params.destination) exported = files->export_path().string();
  // The daemon's copy in the slice folder goes once the output is written; until then it is
  // linked into the run's folder, so that a start after a kill takes it with that folder.
  auto claim = [&runtime, files](std::string gcode_path) {
    return claim_slice_output(runtime, files, std::move(gcode_path));
  };
  RunEnd end = co_await run_job(client, params.input, files->model().string(), exported,
                                std::move(document), claim);
  RunOutcome& outcome = end.outcome;
  if (outcome && params.destination && !control->cancelled) {
    auto publish = [files, destination = params.destination, replace = params.replace_output] {
      return files->publish(*destination, replace);
    };
    auto failed = co_await base::run_blocking(runtime.blocking(), publish);
    if (failed) {
      outcome = std::unexpected(std::move(*failed));
    } else {
      // The output is the job's G-code now: the slice folder's copy would only be a second one.
      auto drop = [copy = outcome->gcode_path] { remove_slice_output(copy); };
      co_await base::run_blocking(runtime.blocking(), drop);
      outcome->gcode_path = params.destination->path().string();
    }
  }
  if (!outcome) {
    outcome = std::unexpected(files->as_caller_named(outcome.error()));
    end.cause = files->as_caller_named(end.cause);
  }
  auto remove = [files] { files->remove(); };
  co_await base::run_blocking(runtime.blocking(), remove);
  co_return end;
}

asio::awaitable<RunEnd> run_slice_job(std::shared_ptr<profile::store::PresetStore> store,
                                      base::Runtime& runtime, SliceFileParams params,
                                      std::shared_ptr<RunControl> control) {
  // The profile and the configuration document: store reads, on the blocking pool.
  auto build = [store, params]() -> std::expected<nlohmann::json, std::string> {
    auto resolved = store->resolve_slice_config_for_slicing(params.printer_id, params.presets);
    if (!resolved)
      return std::unexpected("не удалось собрать профиль нарезки: " + resolved.error().text());
    auto catalog = store->settings_schema();
    auto snapshot = profile::resolve::build_slice_config(*resolved, catalog);
    try {
      return record::to_value(snapshot);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("профиль нарезки нечитаем: ") + e.what());
    }
  };
  auto document = co_await base::run_blocking(runtime.blocking(), build);
  if (!document) co_return RunOutcome(std::unexpected(document.error()));

  auto exe = find_daemon_binary();
  if (!exe) co_return RunOutcome(std::unexpected(exe.error().text()));
  auto proc = co_await DaemonProcess::spawn(*exe, kReadyLimit);
  if (!proc) co_return RunOutcome(std::unexpected(proc.error().text()));
  control->pid = (*proc)->pid();
  if (control->cancelled) control->kill_daemon();

  // Connect and hello share the READY limit, so a silent daemon cannot hold the slot.
  base::TaskExecutor ex = co_await base::this_task_executor();
  struct Race {
    std::optional<std::expected<std::unique_ptr<DaemonClient>, DaemonClientError>> result;
    asio::steady_timer timer;
    explicit Race(asio::any_io_executor e) : timer(e) {}
  };
  auto race = std::make_shared<Race>(ex);
  auto ready = (*proc)->ready();
  base::spawn(ex, DaemonClient::connect(ready.port, ready.token),
              [race](std::exception_ptr e,
                     std::expected<std::unique_ptr<DaemonClient>, DaemonClientError> r) {
                if (!e)
                  race->result = std::move(r);
                else
                  race->result = std::unexpected(
                      DaemonClientError{DaemonClientError::Kind::Connect, "connection failed"});
                race->timer.cancel();
              });
  race->timer.expires_after(kReadyLimit);
  boost::system::error_code ec;
  while (!race->result) {
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  RunEnd end;
  if (!race->result) {
    // The hello never came back: ending the daemon ends the connect too.
    (*proc)->kill_group_now();
    end = RunEnd(std::unexpected(
        DaemonClientError{DaemonClientError::Kind::Handshake, "no hello reply within 30s"}.text()));
  } else if (!*race->result) {
    end = RunEnd(std::unexpected(race->result->error().text()));
  } else {
    auto client = std::move(**race->result);
    end = co_await run_on_files(runtime, *client, params, std::move(*document), control);
    client.reset();
  }
  co_await (*proc)->shutdown();
  co_return end;
}

}  // namespace

DaemonRunner::DaemonRunner(std::shared_ptr<profile::store::PresetStore> store,
                           base::Runtime& runtime)
    : store_(std::move(store)), runtime_(runtime) {}

std::function<void()> DaemonRunner::start(SliceFileParams params,
                                          std::function<void(RunOutcome)> done) {
  auto control = std::make_shared<RunControl>();
  auto strand = asio::make_strand(runtime_.io());
  std::string input = params.input;
  base::spawn(strand, run_slice_job(store_, runtime_, std::move(params), control),
              [done = std::move(done), control, input = std::move(input)](std::exception_ptr e,
                                                                          RunEnd end) {
                if (control->cancelled) return;
                if (e) {
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    end = RunEnd(std::unexpected(std::string(ex.what())), base::chain_text(ex));
                  }
                }
                if (!end.outcome) log_failure(input, end);
                done(std::move(end.outcome));
              });
  return [control] {
    control->cancelled = true;
    control->kill_daemon();
  };
}

}  // namespace slicing
