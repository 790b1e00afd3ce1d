// The job watcher against the fake Moonraker, with the agent's controller on a fast clock: what
// becomes of a printing job when the printer's connection drops and comes back, or does not.
#include "print_jobs/watcher.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "core/jobs.hpp"
#include "core/printers_db.hpp"
#include "main/state_testing.hpp"
#include "printer/printer_testing.hpp"

namespace print_jobs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class JobWatcherTest : public printer::testing::ControllerTest {
 protected:
  // The agent's side: a whole agent state whose controller's nominal time runs `speedup` times
  // faster than real time, sending on the agent's status channel.
  void start(double speedup) {
    state_ = startup::testing::whole_state(dir_.path(), runtime_);
    auto env = controller_->env();
    env.clock = base::scaled_clock(speedup);
    state_->printer_controller =
        std::make_shared<printer::controller::Controller>(env, state_->events.printer_status);
    jobs_ = state_->events.job.subscribe();
    statuses_ = state_->events.printer_status.subscribe();
    start_job_watcher(state_);
    auto conn = state_->db->lock();
    printer_id_ = printers_db::insert_printer(*conn, "P", fake_.address(), "klipper", {}).id;
  }

  void TearDown() override {
    if (!state_) return;
    auto controller = std::exchange(state_->printer_controller, nullptr);
    for (const auto& id : controller->connected_ids()) run(controller->remove_printer(id));
    fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }, 2s);
    controller.reset();
    // Closing the status channel ends the watcher, which lets go of the state.
    state_->events.printer_status = base::Broadcast<core::PrinterStatusEvent>(1);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (state_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(state_.use_count(), 1);
  }

  // A job of the printer recorded printing, and the printer (connected once) printing `file`.
  std::string printing_job(const std::string& file) {
    std::string id;
    {
      auto conn = state_->db->lock();
      id = jobs::insert_job(*conn, printer_id_, std::nullopt, {}).id;
      jobs::set_printer_file(*conn, id, file);
      for (auto to :
           {jobs::JobState::Uploading, jobs::JobState::Uploaded, jobs::JobState::Printing}) {
        jobs::transition(*conn, id, to, std::nullopt);
      }
    }
    const json printing = {{"print_stats", {{"state", "printing"}, {"filename", file}}}};
    while (statuses_.try_recv().status != base::RecvStatus::Empty) {
    }
    if (state_->printer_controller->is_connected(printer_id_)) {
      fake_.push_status(printing);
    } else {
      fake_.subscribe_status(printing);
      run(state_->printer_controller->connect(printer_id_, fake_.address(), printer::AuthNone{}));
    }
    // The watcher hears the print before anything else happens to the connection.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = statuses_.try_recv();
      if (got.status != base::RecvStatus::Value) {
        std::this_thread::sleep_for(2ms);
      } else if (got.value->value["state"] == "printing") {
        break;
      }
    }
    return id;
  }

  // Drops the socket; the printer is heard again reporting `print_stats`.
  void drop_and_return(const json& print_stats) {
    fake_.subscribe_status(json{{"print_stats", print_stats}});
    const int subscribed = fake_.subscribe_count();
    fake_.close_sockets();
    ASSERT_TRUE(fake_.wait_until(
        [subscribed](const auto& f) { return f.subscribe_count() > subscribed; }, 5s));
  }

  // The first job event of a final state, or null after `limit`.
  json final_event(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = jobs_.try_recv();
      if (got.status != base::RecvStatus::Value) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const json& e = got.value->value;
      const std::string state = e.value("state", "");
      if (state == "completed" || state == "failed" || state == "canceled") return e;
    }
    return json();
  }

  db::testing::TempDir dir_;
  // Serves the state's services; its threads do not run.
  base::Runtime runtime_{1, 2, 1};
  std::shared_ptr<core::AgentState> state_;
  base::Receiver<core::JobEvent> jobs_ = core::EventSenders{}.job.subscribe();
  base::Receiver<core::PrinterStatusEvent> statuses_ =
      core::EventSenders{}.printer_status.subscribe();
  std::string printer_id_;
};

TEST_F(JobWatcherTest, WhenThePrinterIsHeardAgainItsPrintStatsDecide) {
  const std::string lost = "connection lost; reconnecting…";
  struct Case {
    const char* what;
    json print_stats;
    bool kept;  // the print goes on: the job ends when the printer reports it complete
    const char* state;
    json error;
  } cases[] = {
      {"still printing",
       {{"state", "printing"}, {"filename", "cube.gcode"}},
       true,
       "completed",
       nullptr},
      {"paused there",
       {{"state", "paused"}, {"filename", "cube.gcode"}},
       true,
       "completed",
       nullptr},
      {"complete",
       {{"state", "complete"}, {"filename", "cube.gcode"}},
       false,
       "completed",
       nullptr},
      {"error",
       {{"state", "error"}, {"filename", "cube.gcode"}, {"message", "Move out of range"}},
       false,
       "failed",
       "Move out of range"},
      {"cancelled",
       {{"state", "cancelled"}, {"filename", "cube.gcode"}},
       false,
       "canceled",
       nullptr},
      {"another file", {{"state", "printing"}, {"filename", "other.gcode"}}, false, "failed", lost},
      {"standby", {{"state", "standby"}, {"filename", ""}}, false, "failed", lost},
  };
  start(25);
  for (const auto& c : cases) {
    const std::string id = printing_job("cube.gcode");
    drop_and_return(c.print_stats);
    if (c.kept) fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
    json end = final_event();
    EXPECT_EQ(end.value("job_id", ""), id) << c.what;
    EXPECT_EQ(end.value("state", ""), c.state) << c.what;
    EXPECT_EQ(end.value("error", json()), c.error) << c.what;
  }
}

TEST_F(JobWatcherTest, APrinterNotHeardForTenMinutesFailsItsJob) {
  constexpr double kFast = 1200;  // ten nominal minutes in half a real second
  start(kFast);
  const std::string id = printing_job("cube.gcode");
  fake_.refuse_upgrade(503);
  const auto lost_at = std::chrono::steady_clock::now();
  fake_.close_sockets();
  json end = final_event();
  // Only the lower bound is timed: a loaded machine runs late, never early.
  EXPECT_GE((std::chrono::steady_clock::now() - lost_at) * kFast, 10min);
  EXPECT_EQ(end.value("job_id", ""), id);
  EXPECT_EQ(end, json({{"job_id", id},
                       {"printer_id", printer_id_},
                       {"state", "failed"},
                       {"error", "connection lost; reconnecting…"},
                       {"timestamp", end.value("timestamp", 0)}}));
}

}  // namespace
}  // namespace print_jobs
