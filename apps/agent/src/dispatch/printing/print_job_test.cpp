// The submission job on a context that several threads run, as the agent's is. Each command to
// the printer races its time limit; when the two end together, on two threads, the loser is
// cancelled from the winner's thread while its own thread is still finishing it.
#include "dispatch/printing/print_job.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/broadcast_testing.hpp"
#include "base/caller_files.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "core/jobs.hpp"
#include "core/printers_db.hpp"
#include "main/state_testing.hpp"
#include "printer/moonraker.hpp"
#include "printer/printer_testing.hpp"

namespace dispatch::printing {
namespace {

using nlohmann::json;
using support::FakeRoute;

// The fixture's fast clock, except that a command's limit runs out as soon as it is set: sending
// the command and its reply always race a limit that has already passed.
class LimitRunsOutAtOnce final : public base::Clock {
 public:
  time_point now() const override { return fast_->now(); }
  duration real(duration nominal) const override {
    return nominal == printer::moonraker::kRequestWait ? duration::zero() : fast_->real(nominal);
  }

 private:
  std::shared_ptr<const base::Clock> fast_ = base::scaled_clock(printer::testing::kSpeedup);
};

class PrintJobOnManyThreadsTest : public printer::testing::ControllerTest {
 protected:
  PrintJobOnManyThreadsTest() : ControllerTest(4) {}

  void SetUp() override {
    owner_ = startup::testing::whole_state(dir_.path(), blocking_runtime_);
    // The shares the test and the jobs hold: the last one let go, on whatever thread, says so.
    state_ = std::shared_ptr<core::AgentState>(
        owner_.get(), [released = released_](core::AgentState*) { released->set_value(); });
    auto env = controller_->env();
    env.clock = std::make_shared<const LimitRunsOutAtOnce>();
    state_->printer_controller =
        std::make_shared<printer::controller::Controller>(env, state_->events.printer_status);
    jobs_ = state_->events.job.subscribe();
    auto conn = state_->db->lock();
    printer_id_ = printers_db::insert_printer(*conn, "P", fake_.address(), "klipper", {}).id;
  }
  void TearDown() override {
    auto controller = std::exchange(state_->printer_controller, nullptr);
    for (const auto& id : controller->connected_ids()) run(controller->remove_printer(id));
    // A job's task ends on the controller's threads a moment after its last event, and lets go
    // of the state there. The state's services post onto the blocking runtime as they go, so
    // the state itself is destroyed here, once the last share is gone, before that runtime is.
    auto gone = released_->get_future();
    state_.reset();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a job's task still holds the state";
    owner_.reset();
  }

  // The job's first event of a state past the upload.
  json settled(const std::string& job_id) {
    for (;;) {
      auto got = base::next_value(jobs_);
      if (!got) return json{{"state", "no event"}};
      const json& e = got->value;
      const std::string state = e.value("state", "");
      if (e.value("job_id", "") == job_id && state != "queued" && state != "uploading" &&
          state != "uploaded") {
        return e;
      }
    }
  }

  db::testing::TempDir dir_;
  // Only its blocking pool is used (the G-code's filaments are read there); its io threads do
  // not run.
  base::Runtime blocking_runtime_{1, 2, 1};
  std::shared_ptr<core::AgentState> owner_;
  std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<core::AgentState> state_;
  base::Receiver<core::JobEvent> jobs_ = core::EventSenders{}.job.subscribe();
  std::string printer_id_;
};

TEST_F(PrintJobOnManyThreadsTest, EveryJobEndsOnceWhenItsStartRacesItsLimit) {
  fake_.route("POST", "/server/files/upload", FakeRoute{201, R"({"result":"ok"})"});
  run(state_->printer_controller->connect(printer_id_, fake_.address(), printer::AuthNone{}));
  const auto gcode = dir_.path() / "cube.gcode";
  std::ofstream(gcode) << "G28\nG1 X10 Y10\n";
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    std::string job_id;
    {
      auto conn = state_->db->lock();
      job_id = jobs::insert_job(*conn, printer_id_, std::nullopt, {}).id;
    }
    spawn_print_submit_job(
        state_,
        SubmitJob{.job_id = job_id,
                  .printer_id = printer_id_,
                  .gcode_path = gcode.string(),
                  .file = std::make_shared<const base::CallerFile>(base::CallerFile::open(gcode)),
                  .remote_name = "cube-" + std::to_string(i) + ".gcode"});
    // Whichever ended first, the job ends once, as printing or with the limit's own text.
    const json ended = settled(job_id);
    const std::string state = ended.value("state", "");
    if (state == "printing") {
      EXPECT_EQ(ended["error"], nullptr);
    } else {
      EXPECT_EQ(state, "failed") << ended.dump();
      const std::string error = ended.value("error", "");
      EXPECT_TRUE(error == "start_print failed: ws command queue full (moonraker stalled)" ||
                  error == "start_print failed: ws request timed out")
          << error;
    }
  }
}

}  // namespace
}  // namespace dispatch::printing
