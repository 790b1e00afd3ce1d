/*
 * The test's thread blocks while the coroutine it hands over runs on the io thread, and file jobs
 * go to a pool of two threads. A test takes a context, passes it to the coroutine, runs that and
 * then reads the steps. The context points into the harness (limits, pool, step sink), so it must
 * not be used after the harness is gone.
 */
#pragma once
// Runs intake coroutines of tests on a real io thread and blocking pool, with a fresh assistant
// folder, and records the steps they report as "label state detail".
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "assistant/download/client.hpp"
#include "assistant/intake/state.hpp"
#include "base/spawn.hpp"
#include "core/assistant_event.hpp"

namespace assistant::intake::testing {

class IntakeHarness {
 public:
  // The work guard is built before the thread starts, or run() could find nothing to do and return
  // at once. The thread starts before the later members exist, which holds because it touches only
  // the io context.
  explicit IntakeHarness(download::AddressRule rule = &download::is_local_or_private)
      : work_(io_.get_executor()), runner_([this] { io_.run(); }) {
    char tmpl[] = "/tmp/assistant-intake-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    client_ = std::make_shared<download::DownloadClient>(io_, limits_, std::move(rule));
  }
  // Dropping the guard lets run() return once the outstanding work is done; joining the thread
  // before that would hang. The pool is joined before the folder is removed, so no file job is
  // still writing there.
  ~IntakeHarness() {
    client_.reset();
    work_.reset();
    runner_.join();
    pool_.join();
    std::error_code ec;
    // Gives the owner's rights on the root folder back in case a test took them away, since
    // remove_all needs them. Errors land in ec because a destructor must not throw.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // Limits apply to clients made after the change.
  void set_limits(download::DownloadLimits limits, download::AddressRule rule) {
    // A context taken earlier keeps the old client but sees the new limits through its pointer, so
    // take a new context after this.
    limits_ = limits;
    client_ = std::make_shared<download::DownloadClient>(io_, limits_, std::move(rule));
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path assistant_dir() const { return root_ / "assistant"; }
  boost::asio::io_context& io() { return io_; }

  IntakeContext context() {
    IntakeContext c;
    c.assistant_dir = assistant_dir();
    c.download_client = client_;
    c.download_limits = &limits_;
    c.blocking = &pool_;
    // Steps can arrive on another thread than the one reading them, hence the lock.
    c.step = [this](std::string_view label, core::AssistantStepState state, std::string detail) {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::string(label) + " " + std::string(core::to_text(state)) + " " + detail);
    };
    return c;
  }

  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  // Waits for the result and rethrows what the coroutine threw. Calling it on the io thread would
  // deadlock, as that thread alone runs the work.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return base::spawn(boost::asio::make_strand(io_), std::move(work), boost::asio::use_future)
        .get();
  }
  void run(boost::asio::awaitable<void> work) {
    base::spawn(boost::asio::make_strand(io_), std::move(work), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  boost::asio::thread_pool pool_{2};
  std::filesystem::path root_;
  download::DownloadLimits limits_;
  std::shared_ptr<download::DownloadClient> client_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Compact JSON of every failure, in order.
inline std::vector<std::string> failure_texts(const std::vector<IntakeFailure>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(to_json(f).dump());
  return out;
}

}  // namespace assistant::intake::testing
