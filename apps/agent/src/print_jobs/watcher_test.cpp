// The job watcher against the fake Moonraker, with the agent's controller on a fast clock: what
// becomes of a printing job when the printer's connection drops and comes back, or does not.
#include "print_jobs/watcher.hpp"

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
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

// The next value `rx` holds, waited for on its waker until `deadline`; none once it has passed.
template <class T>
std::optional<T> next_before(base::Receiver<T>& rx,
                             std::chrono::steady_clock::time_point deadline) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  // Set before the first look: a value sent between a look and the wait still wakes it.
  rx.set_waker([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::optional<T> out;
  for (;;) {
    auto got = rx.try_recv();
    if (got.status == base::RecvStatus::Value) {
      out = std::move(got.value);
      break;
    }
    if (got.status == base::RecvStatus::Lagged) continue;
    if (got.status == base::RecvStatus::Closed) break;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, deadline, [&] { return woken; })) break;
    woken = false;
  }
  rx.clear_waker();
  return out;
}

class JobWatcherTest : public printer::testing::ControllerTest {
 protected:
  // The agent's side: a whole agent state whose controller's nominal time runs `speedup` times
  // faster than real time, sending on the agent's status channel.
  void start(double speedup) {
    owner_ = startup::testing::whole_state(dir_.path(), runtime_);
    // The shares the test and the watcher hold: the last one let go, on whatever thread, says so.
    state_ = std::shared_ptr<core::AgentState>(
        owner_.get(), [released = released_](core::AgentState*) { released->set_value(); });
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
    auto gone = released_->get_future();
    state_.reset();
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "the watcher still holds the state";
    owner_.reset();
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
    while (auto got = next_before(statuses_, deadline)) {
      if (got->value["state"] == "printing") break;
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
    while (auto got = next_before(jobs_, deadline)) {
      const json& e = got->value;
      const std::string state = e.value("state", "");
      if (state == "completed" || state == "failed" || state == "canceled") return e;
    }
    return json();
  }

  jobs::JobState job_state(const std::string& id) {
    auto conn = state_->db->lock();
    return jobs::get_job(*conn, id)->state;
  }

  // The states the window hears for `id` up to its final one (or until the wait gives up).
  std::vector<std::string> states_of(const std::string& id, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> states;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto got = next_before(jobs_, deadline)) {
      const json& e = got->value;
      if (e.value("job_id", "") != id) continue;
      states.push_back(e.value("state", ""));
      const auto state = jobs::parse_state(states.back());
      if (state && jobs::is_final(*state)) break;
    }
    return states;
  }

  // A job of the printer recorded printing `file` with no print heard yet (as an earlier run of
  // the agent left it); the history's id of its print when one was heard.
  std::string open_job(const std::string& file,
                       const std::optional<std::string>& printer_job = std::nullopt) {
    auto conn = state_->db->lock();
    const std::string id = jobs::insert_job(*conn, printer_id_, std::nullopt, {}).id;
    jobs::set_printer_file(*conn, id, file);
    if (printer_job) jobs::set_printer_job_id(*conn, id, *printer_job);
    for (auto to :
         {jobs::JobState::Uploading, jobs::JobState::Uploaded, jobs::JobState::Printing}) {
      jobs::transition(*conn, id, to, std::nullopt);
    }
    return id;
  }

  // Waits until the watcher has bound the printer's running print to `id`.
  bool bound_to(const std::string& id, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(state_->job_tracker->printing_mutex);
        if (state_->job_tracker->bound_print(printer_id_) == id) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // What the submit task does for a job it starts: the start counted, answered, and the job
  // (recorded printing) bound to the printer's print.
  void started(const std::string& id) {
    std::lock_guard lock(state_->job_tracker->printing_mutex);
    state_->job_tracker->note_starting(printer_id_);
    state_->job_tracker->note_start_answered(printer_id_);
    state_->job_tracker->bind_print(printer_id_, id);
  }

  void connect_with(const json& status) {
    fake_.subscribe_status(status);
    run(state_->printer_controller->connect(printer_id_, fake_.address(), printer::AuthNone{}));
  }

  db::testing::TempDir dir_;
  // Serves the state's services; its threads do not run.
  base::Runtime runtime_{1, 2, 1};
  std::shared_ptr<core::AgentState> owner_;
  std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<core::AgentState> state_;
  base::Receiver<core::JobEvent> jobs_ = core::EventSenders{}.job.subscribe();
  base::Receiver<core::PrinterStatusEvent> statuses_ =
      core::EventSenders{}.printer_status.subscribe();
  std::string printer_id_;
};

TEST_F(JobWatcherTest, WhenThePrinterIsHeardAgainItsPrintStatsDecide) {
  const std::string unheard = "the print ended while the agent could not hear the printer";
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
      // Another print began: the job's ended, and nothing tells otherwise.
      {"another file",
       {{"state", "printing"}, {"filename", "other.gcode"}},
       false,
       "canceled",
       nullptr},
      {"standby", {{"state", "standby"}, {"filename", ""}}, false, "failed", unheard},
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

// No limit ends a job while its printer cannot be heard: a printer off the network for far longer
// than ten minutes during a long pause, heard again with its print completed, completes the job.
TEST_F(JobWatcherTest, APrinterUnheardPastAnyLimitStillEndsAsItsPrintDid) {
  constexpr double kFast = 1200;  // ten nominal minutes in half a real second
  start(kFast);
  const std::string id = printing_job("cube.gcode");
  fake_.refuse_upgrade(503);
  fake_.close_sockets();
  // Thirty refused attempts: the back-off alone spans well over ten nominal minutes.
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.upgrades().size() >= 30; }, 20s));
  EXPECT_EQ(jobs_.try_recv().status, base::RecvStatus::Empty);
  EXPECT_EQ(job_state(id), jobs::JobState::Printing);
  fake_.subscribe_status(
      json{{"print_stats", {{"state", "complete"}, {"filename", "cube.gcode"}}}});
  fake_.refuse_upgrade(0);
  EXPECT_EQ(states_of(id), (std::vector<std::string>{"completed"}));
}

// A recording of what a real printer sent (tests/fixtures/peers/moonraker), replayed in its order.
struct Recording {
  explicit Recording(const std::string& name) {
    std::ifstream in(std::filesystem::path(MOONRAKER_RECORDINGS) / name);
    std::stringstream text;
    text << in.rdbuf();
    entries = json::parse(text.str());
  }
  // The status of the first subscribe's reply with the first report of the print merged in: what
  // a connect sees once the print runs. Its index is where the replay goes on.
  std::pair<json, std::size_t> printing_status() const {
    json status;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json& got = entries[i].value("received", json::object());
      if (status.is_null() && got.contains("result") && got["result"].is_object()) {
        status = got["result"]["status"];
      } else if (!status.is_null() && got.value("method", "") == "notify_status_update" &&
                 got["params"][0].contains("print_stats")) {
        status.merge_patch(got["params"][0]);
        return {status, i + 1};
      }
    }
    return {status, entries.size()};
  }
  // The replies to the subscribes after the first, in their order.
  std::vector<json> later_subscribe_replies() const {
    std::vector<json> ids, out;
    for (const auto& e : entries) {
      const json& sent = e.value("sent", json::object());
      if (sent.value("method", "") == "printer.objects.subscribe") ids.push_back(sent["id"]);
      const json& got = e.value("received", json::object());
      if (got.contains("id") && !ids.empty() && got["id"] != ids.front() &&
          std::find(ids.begin(), ids.end(), got["id"]) != ids.end()) {
        json reply = got;
        reply.erase("id");
        reply.erase("jsonrpc");
        out.push_back(reply);
      }
    }
    return out;
  }
  // The last answer to server.history.list.
  json last_history_reply() const {
    json ids = json::array(), reply;
    for (const auto& e : entries) {
      const json& sent = e.value("sent", json::object());
      if (sent.value("method", "") == "server.history.list") ids.push_back(sent["id"]);
      const json& got = e.value("received", json::object());
      if (got.contains("id") && std::find(ids.begin(), ids.end(), got["id"]) != ids.end()) {
        reply = json{{"result", got["result"]}};
      }
    }
    return reply;
  }
  json entries;
};

class RecordedPrinter : public JobWatcherTest {
 protected:
  // Replays the printer's side from `from` on: its notifications pushed in order, its restart
  // closing the socket, and after each new connection and each "ready" the agent's subscribe
  // awaited, so that every message after it comes after that subscribe's reply, as it did.
  // Stops before the first notification `stop_before` holds for.
  std::size_t replay(const Recording& r, std::size_t from,
                     const std::function<bool(const json&)>& stop_before = nullptr) {
    std::size_t i = from;
    for (; i < r.entries.size(); ++i) {
      const json& e = r.entries[i];
      const std::string note = e.value("note", "");
      if (note.starts_with("WebSocket closed by the host")) {
        const int before = fake_.subscribe_count();
        fake_.close_sockets();
        EXPECT_TRUE(fake_.wait_until(
            [before](const auto& f) { return f.subscribe_count() > before; }, 30s));
        continue;
      }
      if (note.starts_with("WebSocket closed by the client")) break;
      const json& got = e.value("received", json::object());
      if (!got.contains("method") || got.contains("id")) continue;
      if (stop_before && stop_before(got)) break;
      const int before = fake_.subscribe_count();
      fake_.push(got);
      if (got["method"] == "notify_klippy_ready") {
        EXPECT_TRUE(fake_.wait_until(
            [before](const auto& f) { return f.subscribe_count() > before; }, 30s));
      }
    }
    return i;
  }

  // A job printing the recording's file, its print bound when the printer is first heard; the
  // index where the replay goes on.
  std::pair<std::string, std::size_t> watched_job(const Recording& r) {
    auto [status, from] = r.printing_status();
    const std::string id = open_job(status["print_stats"]["filename"].get<std::string>());
    fake_.subscribe_replies({});
    connect_with(status);
    EXPECT_TRUE(bound_to(id));
    fake_.subscribe_replies(r.later_subscribe_replies());
    fake_.command_reply("server.history.list", r.last_history_reply());
    return {id, from};
  }
};

// The host's own events during a watched print, as a real printer sends them: each job ends as
// its print did, and the window hears that end once (no pause before an emergency stop's end, no
// completion after a restart's standby).
TEST_F(RecordedPrinter, HostEventsEndTheJobAsThePrintEnded) {
  struct Case {
    const char* recording;
    std::vector<std::string> states;
    json error;
  } cases[] = {
      {"firmware-restart-during-a-print.json",
       {"failed"},
       "the printer restarted during the print"},
      {"emergency-stop-during-a-print.json",
       {"failed"},
       "Shutdown due to webhooks request\nOnce the underlying issue is corrected, use the\n"
       "\"FIRMWARE_RESTART\" command to reset the firmware, reload the\nconfig, and restart the "
       "host software.\nPrinter is shutdown"},
      {"moonraker-restart-during-a-print.json", {"completed"}, nullptr},
  };
  start(25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    Recording r(c.recording);
    auto [id, from] = watched_job(r);
    replay(r, from);
    EXPECT_EQ(states_of(id), c.states);
    std::optional<jobs::PrintJobRecord> job;
    {
      auto conn = state_->db->lock();
      job = jobs::get_job(*conn, id);
    }
    EXPECT_EQ(job->error ? json(*job->error) : json(), c.error);
    run(state_->printer_controller->remove_printer(printer_id_));
  }
}

// A Moonraker restart while the print goes on: its history marks the print server_exit, and the
// job is still the printer's running print once the printer is heard again.
TEST_F(RecordedPrinter, AHistoryServerRestartIsAGapNotAnEnd) {
  start(25);
  Recording r("moonraker-restart-during-a-print.json");
  auto [id, from] = watched_job(r);
  replay(r, from, [](const json& m) {
    return m["method"] == "notify_gcode_response" && m["params"][0] == "Done printing file";
  });
  // The subscribe after "ready" answered with the print running: the watcher took it back.
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() >= 3; }));
  EXPECT_TRUE(bound_to(id));
  EXPECT_EQ(job_state(id), jobs::JobState::Printing);
  auto heard = jobs_.try_recv();
  EXPECT_EQ(heard.status, base::RecvStatus::Empty)
      << (heard.value ? heard.value->value.dump() : std::string());
}

// A print cancelled at the printer and another started there at once, while the agent watches or
// while it cannot hear the printer: the job's print ended canceled at the switch, before the other
// print ends in its turn.
TEST_F(RecordedPrinter, APrintStartedAtThePrinterEndsTheJobsPrint) {
  struct Case {
    const char* recording;
    bool away;
  } cases[] = {
      {"cancelled-then-another-file-started.json", false},
      {"the-same-file-printed-again.json", false},
      {"cancelled-then-another-file-started.json", true},
      {"the-same-file-printed-again.json", true},
  };
  start(25);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recording) + (c.away ? " away" : " watched"));
    Recording r(c.recording);
    auto [id, from] = watched_job(r);
    if (c.away) {
      // The connection drops at the printer's switch; it is heard again only with the other print
      // running: the first report after the switch, merged, is what the next subscribe shows.
      auto [status, at] = r.printing_status();
      std::size_t i = from;
      for (; i < r.entries.size(); ++i) {
        const json& got = r.entries[i].value("received", json::object());
        if (got.value("method", "") != "notify_status_update") continue;
        const json& report = got["params"][0];
        status.merge_patch(report);
        if (report.contains("print_stats") &&
            report["print_stats"].value("total_duration", 99.0) < 0.1) {
          break;
        }
      }
      fake_.subscribe_replies({json{{"result", {{"status", status}}}}});
      const int before = fake_.subscribe_count();
      fake_.close_sockets();
      ASSERT_TRUE(
          fake_.wait_until([before](const auto& f) { return f.subscribe_count() > before; }, 30s));
      from = i + 1;
    }
    // The job's print ended at the switch, before the other print is cancelled in its turn.
    const auto rest = replay(r, from, [](const json& m) {
      return m["method"] == "notify_status_update" && m["params"][0].contains("print_stats") &&
             m["params"][0]["print_stats"].value("state", "") == "cancelled";
    });
    EXPECT_EQ(states_of(id), std::vector<std::string>{"canceled"});
    replay(r, rest);
    run(state_->printer_controller->remove_printer(printer_id_));
  }
}

// The job of the oldest of seventeen jobs of one printer (the sixteen after it submitted without
// a start) is followed to its print's end.
TEST_F(JobWatcherTest, TheOldestOfSeventeenJobsEndsWithItsPrint) {
  start(25);
  const std::string id = printing_job("cube.gcode");
  {
    auto conn = state_->db->lock();
    for (int i = 0; i < 16; ++i) {
      auto later = jobs::insert_job(*conn, printer_id_, std::nullopt, {}).id;
      jobs::transition(*conn, later, jobs::JobState::Uploading, std::nullopt);
      jobs::transition(*conn, later, jobs::JobState::Uploaded, std::nullopt);
    }
  }
  fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
  EXPECT_EQ(states_of(id), std::vector<std::string>{"completed"});
}

// The printer's history read to settle a job whose end the agent did not hear: in the history's
// own order, page by page, whatever the printer's clock and however many prints came after.
TEST_F(JobWatcherTest, TheHistorySettlesByOrderNotByClock) {
  auto entry = [](const std::string& job_id, const std::string& file, const std::string& status,
                  double start) {
    return json{{"job_id", job_id},
                {"filename", file},
                {"status", status},
                {"start_time", start},
                {"end_time", start + 60}};
  };
  const double now = static_cast<double>(std::time(nullptr));
  struct Case {
    const char* what;
    std::vector<json> newest_first;  // the whole history
    std::optional<std::string> printer_job;
    const char* state;
  } cases[] = {
      {"clock two hours ahead",
       {entry("000009", "cube.gcode", "completed", now + 7200)},
       std::nullopt,
       "completed"},
      {"clock two hours behind",
       {entry("000009", "cube.gcode", "completed", now - 7200)},
       std::nullopt,
       "completed"},
      {"150 prints since", {}, std::nullopt, "completed"},
      {"its id known, the file printed again since",
       {entry("000011", "cube.gcode", "completed", now + 30),
        entry("000010", "cube.gcode", "cancelled", now)},
       std::string("000010"),
       "canceled"},
      {"no id heard: the newest run of its file",
       {entry("000011", "cube.gcode", "completed", now + 30),
        entry("000010", "cube.gcode", "cancelled", now)},
       std::nullopt,
       "completed"},
  };
  cases[2].newest_first.clear();
  for (int i = 0; i < 150; ++i) {
    cases[2].newest_first.push_back(
        entry(fmt::format("{:06x}", 400 - i), fmt::format("other-{}.gcode", i), "completed", now));
  }
  cases[2].newest_first.push_back(entry("000100", "cube.gcode", "completed", now - 60));
  cases[2].newest_first.push_back(entry("000099", "cube.gcode", "cancelled", now - 600));
  start(25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = open_job("cube.gcode", c.printer_job);
    // The history answers each page it is asked for, by its start and limit.
    const auto history_asks = [this] {
      std::vector<json> out;
      for (const auto& m : fake_.ws_messages()) {
        if (m.value("method", "") == "server.history.list") out.push_back(m);
      }
      return out;
    };
    const std::size_t asked_before = history_asks().size();
    std::vector<std::vector<support::FakeScriptStep>> pages;
    for (std::size_t start = 0; start <= c.newest_first.size(); start += 100) {
      json page = json::array();
      for (std::size_t i = start; i < std::min(c.newest_first.size(), start + 100); ++i) {
        page.push_back(c.newest_first[i]);
      }
      pages.push_back({support::FakeScriptStep{
          0ms, json{{"result", {{"count", c.newest_first.size()}, {"jobs", page}}}}, true}});
    }
    fake_.command_scripts("server.history.list", pages);
    connect_with(json{{"print_stats", {{"state", "standby"}, {"filename", ""}}}});
    EXPECT_EQ(states_of(id), std::vector<std::string>{c.state});
    const auto asked = history_asks();
    EXPECT_EQ(asked.size() - asked_before, c.newest_first.size() > 100 ? 2u : 1u);
    for (std::size_t i = asked_before; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i]["params"],
                json({{"limit", 100}, {"start", 100 * (i - asked_before)}, {"order", "desc"}}));
    }
    run(state_->printer_controller->remove_printer(printer_id_));
  }
}

// A settle cut short, by a dropped connection or by the printer's removal while its history is
// awaited, leaves the job as it was; the next connect settles it from the history.
TEST_F(JobWatcherTest, ASettleCutShortWaitsForTheNextConnect) {
  start(25);
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "disconnect");
    const std::string id = open_job("cube.gcode");
    fake_.command_reply("server.history.list", std::nullopt);  // never answered
    const auto asked = [](const support::FakeMoonraker& f) {
      int n = 0;
      for (const auto& m : f.ws_messages()) n += m.value("method", "") == "server.history.list";
      return n;
    };
    const int before = asked(fake_);
    connect_with(json{{"print_stats", {{"state", "standby"}, {"filename", ""}}}});
    ASSERT_TRUE(fake_.wait_until([&](const auto& f) { return asked(f) > before; }));
    if (by_stop) {
      run(state_->printer_controller->remove_printer(printer_id_));
    } else {
      fake_.close_sockets();
      ASSERT_TRUE(fake_.wait_until([&](const auto& f) { return f.subscribe_count() >= 2; }));
    }
    EXPECT_EQ(job_state(id), jobs::JobState::Printing);
    fake_.command_reply("server.history.list",
                        json{{"result",
                              {{"count", 1},
                               {"jobs", json::array({{{"job_id", "000001"},
                                                      {"filename", "cube.gcode"},
                                                      {"status", "completed"},
                                                      {"start_time", 1.0}}})}}}});
    if (by_stop) {
      connect_with(json{{"print_stats", {{"state", "standby"}, {"filename", ""}}}});
    } else {
      fake_.close_sockets();
    }
    EXPECT_EQ(states_of(id), std::vector<std::string>{"completed"});
    run(state_->printer_controller->remove_printer(printer_id_));
  }
}

// The order of reports: a short print whose last line comes before any report, and a print
// begun after it that fails within the same second, each end their own job; a print that pauses
// itself before its first report pauses its job.
TEST_F(JobWatcherTest, EachReportEndsItsOwnJob) {
  start(25);
  const std::string first = printing_job("short.gcode");
  fake_.push(json{
      {"jsonrpc", "2.0"}, {"method", "notify_gcode_response"}, {"params", {"Done printing file"}}});
  EXPECT_EQ(states_of(first), std::vector<std::string>{"completed"});
  // The next job, recorded printing as the submit task records it, in the same second.
  const std::string second = open_job("fails.gcode");
  started(second);
  fake_.push_status(json{
      {"print_stats",
       {{"state", "error"}, {"filename", "fails.gcode"}, {"message", "Must home axis first"}}}});
  EXPECT_EQ(states_of(second), std::vector<std::string>{"failed"});
  EXPECT_EQ(job_state(first), jobs::JobState::Completed);

  const std::string paused = open_job("pauses.gcode");
  started(paused);
  fake_.push_status(json{{"print_stats", {{"state", "paused"}, {"filename", "pauses.gcode"}}}});
  // The window hears it paused, once: the next event of the job is its end.
  std::string heard;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (heard.empty()) {
    auto got = next_before(jobs_, deadline);
    if (!got) break;
    if (got->value.value("job_id", "") == paused) heard = got->value["state"];
  }
  EXPECT_EQ(heard, "paused");
  EXPECT_EQ(job_state(paused), jobs::JobState::Paused);
  fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
  EXPECT_EQ(states_of(paused), (std::vector<std::string>{"printing", "completed"}));
}

}  // namespace
}  // namespace print_jobs
