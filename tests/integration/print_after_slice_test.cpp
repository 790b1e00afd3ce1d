// Slicing with `print_to` over /rpc: the real agent, daemon and engine slice box.3mf, and the
// G-code goes to a printer on the fake Moonraker; an unknown printer is reported on the job.
#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/rpc_session.hpp"
#include "support/shipped_presets.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace print_after_slice_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

// Each test gets its own folder, agent process, fake printer and session. SetUp builds them in a
// fixed order: the agent must be ready before a session can open, and the presets and the printer
// must be in place before a test slices.
class PrintAfterSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Data and temporary files both go under the test's own folder, so nothing is shared with
    // another run or with the user's real data.
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"TMPDIR", dir_.path().string()},
                                           {"VANTREL_AGENT_LOG", ""}};
    agent_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    // The log line carries the port this run listens on. The endpoint file is read only after it,
    // for the token the session presents.
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto endpoint = json::parse(support::read_text(data() / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(port, endpoint["token"], "ui-t", 90s);
    activate_shipped_presets();
    // The idle status and the upload answer are set before the connect, so the printer's first
    // subscribe already finds them.
    fake_.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
    fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
    printer_ =
        call("agent.printer.add",
             {{"name", "B"}, {"address", fake_.address()}, {"kind", "klipper"}})["result"]["id"];
    ASSERT_TRUE(call("agent.printer.connect", {{"printer_id", printer_}}).contains("result"));
    // Waits until the fake has counted a subscribe, rather than relying on the connect's reply
    // alone.
    ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() > 0; }));
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }

  json call(const std::string& method, json params) {
    return rpc_->call(method, std::move(params));
  }

  // The slice events of `job` up to the one that carries a print outcome (or the channel's end).
  std::vector<json> events_until_print(const std::string& job) {
    // A plain "completed" does not end the list, since the print outcome comes in a later event.
    // Events of other jobs are dropped, not kept for a later call. If the channel ends first, the
    // result is short or empty, so callers check its size.
    std::vector<json> out;
    for (;;) {
      json e = rpc_->next("agent.slice.event");
      if (e.is_null()) return out;
      if (e["job_id"] != job) continue;
      out.push_back(e);
      // A failed slice ends the list too; without this the loop would go on waiting for a print
      // outcome.
      if (e.contains("print_job_id") || e.contains("print_error") || e["state"] == "failed")
        return out;
    }
  }

  // A shipped machine with its process, extruder and one spool of its filament, active.
  void activate_shipped_presets() {
    ASSERT_EQ(support::shipped::activate(data() / "agent.db"), "");
    // The order matters: the test compares this list as a whole with the print job's preset_ids.
    preset_ids_ = {support::shipped::kMachine, support::shipped::kProcess,
                   support::shipped::kFilament};
  }

  // Members are destroyed in reverse order: the session goes first, then the agent, then the fake
  // printer, and the folder last.
  support::TempDir dir_;
  support::FakeMoonraker fake_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::RpcSession> rpc_;
  std::string printer_;
  std::vector<std::string> preset_ids_;
};

TEST_F(PrintAfterSlice, TheSlicedFileGoesToThePrinterAndAnUnknownPrinterIsReported) {
  const std::string box = std::string(AGENT_FIXTURES_DIR) + "/models/3mf/box.3mf";
  auto r = call("agent.slice.file", {{"input", box}, {"print_to", printer_}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string job = r["result"]["job_id"];
  auto events = events_until_print(job);
  // The three are slicing, completed with the G-code path, and completed again with the same path
  // plus the print job's id.
  ASSERT_EQ(events.size(), 3u) << json(events).dump() << agent_->stderr_text();
  EXPECT_EQ(events[0]["state"], "slicing");
  EXPECT_EQ(events[1]["state"], "completed");
  EXPECT_FALSE(events[1].contains("print_job_id"));
  EXPECT_EQ(events[2]["state"], "completed");
  EXPECT_EQ(events[2]["gcode_path"], events[1]["gcode_path"]);
  ASSERT_TRUE(events[2].contains("print_job_id")) << events[2].dump();
  std::string print_job = events[2]["print_job_id"];
  EXPECT_EQ(print_job.size(), 26u);
  // A later status query must return the last event whole, print job id included.
  EXPECT_EQ(call("agent.slice.status", {{"job_id", job}})["result"], events[2]);

  // The print job carries the slice's presets, and the printer gets the file under its own name.
  json jobs = call("agent.print.list_jobs", nullptr)["result"]["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], print_job);
  EXPECT_EQ(jobs[0]["preset_ids"], json(preset_ids_));
  std::string file = fs::path(events[1]["gcode_path"].get<std::string>()).filename();
  // The print job's id is announced without waiting for the printer to start, so the start command
  // is polled for.
  ASSERT_TRUE(fake_.wait_until([&](const auto& f) {
    for (const auto& m : f.ws_messages()) {
      if (m.value("method", "") == "printer.print.start" && m["params"] == json{{"filename", file}})
        return true;
    }
    return false;
  }));

  // The call itself succeeds and the slice completes; the bad printer shows up only as print_error
  // on the last event.
  auto unknown = call("agent.slice.file", {{"input", box}, {"print_to", "no-such-printer"}});
  ASSERT_TRUE(unknown.contains("result")) << unknown.dump();
  std::string second = unknown["result"]["job_id"];
  auto refused = events_until_print(second);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["state"], "completed");
  EXPECT_FALSE(refused.back().contains("print_job_id"));
  EXPECT_EQ(refused.back()["print_error"],
            "internal: printer no-such-printer is not connected; connect it first");
  // Still the one job from the first slice: the refused print recorded none.
  EXPECT_EQ(call("agent.print.list_jobs", nullptr)["result"]["jobs"].size(), 1u);
  // The refusal is told through the slice job alone.
  EXPECT_EQ(agent_->stderr_text().find("print after slicing"), std::string::npos)
      << agent_->stderr_text();
}

}  // namespace
}  // namespace print_after_slice_test
