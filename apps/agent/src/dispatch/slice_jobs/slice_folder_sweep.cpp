/*
 * Gathers the paths that unfinished print jobs still need, then has base::sweep_slice_dir clear
 * the folder with a cutoff 24 hours before `now`, a size bound and a predicate that shields those
 * paths. The job tracker says which file belongs to which job, and the database says whether that
 * job has ended. Each pass also prunes the tracker. A coroutine on its own strand repeats the pass
 * and leaves the file and database work to the blocking pool.
 */
#include "dispatch/slice_jobs/slice_folder_sweep.hpp"

#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/slice_dir.hpp"
#include "base/spawn.hpp"
#include "core/db.hpp"
#include "core/job_tracker.hpp"
#include "core/jobs.hpp"

namespace dispatch::slice_jobs {
namespace {

namespace fs = std::filesystem;

constexpr auto kSweepAge = std::chrono::hours(24);
constexpr auto kSweepPeriod = std::chrono::hours(24);

fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The files of jobs that are not finished; the entries of finished (or vanished) jobs are dropped.
std::set<fs::path> files_in_use(core::AgentState& state) {
  std::set<fs::path> out;
  for (const auto& [job_id, path] : state.job_tracker->files()) {
    std::optional<jobs::PrintJobRecord> job;
    try {
      auto conn = state.db->lock();
      job = jobs::get_job(*conn, job_id);
    } catch (const std::exception& e) {
      // Unknown is kept: a file is only removed when its job is known to be finished.
      base::log::warn("slice folder sweep: job unreadable",
                      {{"job_id", job_id}, {"e", base::chain_text(e)}});
      out.insert(comparable(path));
      continue;
    }
    if (!job || jobs::is_final(job->state)) {
      // Dropping the entry only lifts the protection; the file itself still has to fall to the age
      // or size rule.
      state.job_tracker->forget_file(job_id);
      continue;
    }
    out.insert(comparable(path));
  }
  return out;
}

boost::asio::awaitable<void> sweep_daily(std::shared_ptr<core::AgentState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto sweep = [state] { sweep_slice_folder(*state, std::chrono::system_clock::now()); };
    co_await base::run_blocking(state->runtime->blocking(), sweep);
    // Armed after the sweep has finished, so two sweeps of this loop cannot overlap.
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::vector<fs::path> sweep_slice_folder(core::AgentState& state,
                                         std::chrono::system_clock::time_point now) {
  const auto dir = base::slice_dir_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  const auto in_use = files_in_use(state);
  auto removed = base::sweep_slice_dir(
      dir, now - kSweepAge, [&](const fs::path& p) { return in_use.contains(comparable(p)); },
      kSliceFolderMaxBytes);
  if (!removed.empty()) {
    base::log::info("slice folder swept", {{"dir", dir.string()}, {"removed", removed.size()}});
  }
  return removed;
}

void start_slice_folder_sweeper(std::shared_ptr<core::AgentState> state) {
  // Fetched before the call below, because std::move(state) among the same arguments could empty
  // the pointer first.
  auto& io = state->runtime->io();
  base::spawn(boost::asio::make_strand(io), sweep_daily(std::move(state)),
              [](std::exception_ptr failure) {
                if (!failure) return;
                try {
                  std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                  base::log::error("slice folder sweeper ended", {{"e", base::chain_text(e)}});
                } catch (...) {
                }
              });
}

}  // namespace dispatch::slice_jobs
