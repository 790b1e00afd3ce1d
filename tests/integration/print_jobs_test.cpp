// Printing as the slicer interface sees it: the real agent binary with a fresh data folder and
// temporary folder, the fake Moonraker on 127.0.0.1, sessions "ui-t" and "mcp-a".
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/moonraker_recording.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace print_jobs_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

json status_update(json status) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notify_status_update"},
              {"params", json::array({std::move(status), 1.0})}};
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// True while another connection holds the database's write lock.
bool write_locked(const fs::path& db) {
  sqlite3* handle = nullptr;
  bool locked = false;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    locked = rc == SQLITE_BUSY;
    if (rc == SQLITE_OK) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(handle);
  return locked;
}

// One WebSocket session after hello; notifications are kept until asked for. Its time-out only
// ends a wait for a reply that never comes: a 32 MiB submit takes many seconds under a sanitizer.
// Events are read in order, those of other kinds passed over.
class Session : public support::RpcSession {
 public:
  Session(std::uint16_t port, const json& token, const std::string& client_id)
      : RpcSession(port, token, client_id, 60s) {}
  json call(const std::string& method, json params) {
    return RpcSession::call(method, std::move(params));
  }
  // Sends a request without waiting for its reply.
  int send(const std::string& method, json params) {
    return RpcSession::send(method, std::move(params));
  }
  // The same, with the method's name written in the text as `method_text` (escapes and all).
  int send_written(const std::string& method_text, const json& params) {
    return send_text([&](int id) {
      json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "@"}, {"params", params}};
      std::string text = request.dump();
      text.replace(text.find(R"("@")"), 3, "\"" + method_text + "\"");
      return text;
    });
  }
  // The next window event.
  json window_event() { return next_event("agent.window.event"); }
  json result(const std::string& method, json params) {
    return RpcSession::result(method, std::move(params));
  }
  std::string error(const std::string& method, json params) {
    return RpcSession::error(method, std::move(params));
  }
  // The next adaptive event.
  json adaptive_event() { return next_event("agent.adaptive.event"); }
  json next_event(const std::string& method) {
    for (;;) {
      json e = next_message();
      if (e.is_null()) return json();
      if (e.value("method", "") == method) return e["params"];
    }
  }
  // The job events of `job_id` up to and including the first in state `until`.
  std::vector<json> job_events(const std::string& job_id, const std::string& until) {
    std::vector<json> out;
    for (;;) {
      json e = next_message();
      if (e.is_null()) return out;
      if (e.value("method", "") != "agent.job.event") continue;
      if (e["params"]["job_id"] != job_id) continue;
      out.push_back(e["params"]);
      if (e["params"]["state"] == until) return out;
    }
  }
};

class PrintJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    start_agent();
    fake_.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
    printer_ =
        ui_->result("agent.printer.add",
                    json{{"name", "B"}, {"address", fake_.address()}, {"kind", "klipper"}})["id"];
    ui_->result("agent.printer.connect", json{{"printer_id", printer_}});
    ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() > 0; }));
  }

  // Starts the agent on the test's data folder (again, after a stop) with a session "ui-t".
  void start_agent() {
    ui_.reset();
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"TMPDIR", tmp().string()},
                                           {"VANTREL_AGENT_LOG", ""}};
    agent_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token_ = json::parse(support::read_text(data() / "agent.endpoint"))["token"];
    ui_ = std::make_unique<Session>(port_, token_, "ui-t");
  }
  // Connects the printer afresh, its subscribe answered with `status`: the agent has told of the
  // disconnection before the printer is connected again.
  void reconnect_with(const json& status) {
    ui_->result("agent.printer.disconnect", json{{"printer_id", printer_}});
    json event;
    do {
      event = ui_->next_event("agent.printer.status_event");
    } while (!event.is_null() && event["state"] != "disconnected");
    ASSERT_FALSE(event.is_null());
    ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
    fake_.subscribe_status(status);
    const int subscribed = fake_.subscribe_count();
    ui_->result("agent.printer.connect", json{{"printer_id", printer_}});
    ASSERT_TRUE(
        fake_.wait_until([subscribed](const auto& f) { return f.subscribe_count() > subscribed; }));
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  std::size_t submit_folders() const {
    std::size_t n = 0;
    for (const auto& user : fs::directory_iterator(tmp())) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(user.path())) ++n;
    }
    return n;
  }
  static std::string objects(json status) {
    return json{{"result", {{"eventtime", 1.0}, {"status", std::move(status)}}}}.dump();
  }
  // The printer objects the filament-system read asks for: the listed names and their status.
  void filament_objects(const std::string& listed, json status) {
    fake_.route("GET", "/printer/objects/list",
                support::FakeRoute{200, json{{"result", {{"objects", {listed}}}}}.dump()});
    fake_.route("GET", "/printer/objects/query?configfile=settings",
                support::FakeRoute{200, objects(json::object())});
    fake_.route("GET",
                "/printer/objects/query?box_extras&multi_color_controller&save_variables&toolhead",
                support::FakeRoute{200, objects(std::move(status))});
  }
  // An idle printer with no filament system that takes uploads, and a PLA part to confirm.
  fs::path idle_printer_and_part() {
    fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
    filament_objects("print_stats", json::object());
    fake_.route("GET", "/printer/objects/query?print_stats&idle_timeout",
                support::FakeRoute{200, objects(json{{"print_stats", {{"state", "standby"}}},
                                                     {"idle_timeout", {{"state", "Idle"}}}})});
    const fs::path gcode = dir_.path() / "part.gcode";
    std::ofstream(gcode) << "G28\n; filament used [mm] = 120.5\n; filament_type = PLA\n";
    return gcode;
  }
  // A QIDI box with two spools: no Vexmoor to bind.
  void qidi_box() {
    filament_objects("multi_color_controller",
                     json{{"multi_color_controller", {{"hardware", {{"box_count", 1}}}}}});
  }
  std::string sqlite(const std::string& sql) {
    auto ran = platform::run_child_reading_output(
        {.argv = {"sqlite3", (data() / "agent.db").string(), sql}});
    return ran ? ran->out : std::string();
  }
  std::size_t job_count() { return ui_->result("agent.print.list_jobs", nullptr)["jobs"].size(); }
  std::vector<json> starts() const {
    std::vector<json> out;
    for (const auto& m : fake_.ws_messages()) {
      if (m.value("method", "") == "printer.print.start") out.push_back(m["params"]);
    }
    return out;
  }
  std::string job_state(const std::string& id) {
    json listed = ui_->result("agent.print.list_jobs", nullptr);
    for (const auto& job : listed["jobs"]) {
      if (job["id"] == id) return job["state"];
    }
    return "missing";
  }
  // What the last event of job `id` must be, at whatever time `end` (the one received) was sent.
  json last_event(const json& end, const std::string& id, const std::string& state,
                  const json& error) const {
    return json{{"job_id", id},
                {"printer_id", printer_},
                {"state", state},
                {"error", error},
                {"timestamp", end.value("timestamp", 0)}};
  }
  std::string submit_inline(const std::string& contents, const std::string& name) {
    json job = ui_->result(
        "agent.print.submit",
        json{{"printer_id", printer_}, {"gcode_contents", contents}, {"remote_name", name}});
    EXPECT_EQ(job["state"], "queued");
    return job["id"];
  }

  support::TempDir dir_;
  support::FakeMoonraker fake_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::uint16_t port_ = 0;
  json token_;
  std::unique_ptr<Session> ui_;
  std::string printer_;
};

TEST_F(PrintJobs, InlineGcodeIsUploadedStartedFollowedToTheEndAndSnapshotted) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  ui_->result("agent.lumen.telemetry.opt_in", json{{"level", "frames"}});
  const std::string gcode = "; filament_type = PLA;PETG\nG28\nG1 X10\n";
  const std::string id = submit_inline(gcode, "cube.gcode");

  auto events = ui_->job_events(id, "printing");
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front()["state"], "queued");
  EXPECT_EQ(events.front().size(), 5u) << events.front();
  EXPECT_EQ(events[1]["state"], "uploading");
  std::vector<json> bytes;
  for (const auto& e : events) {
    if (e.contains("uploaded_bytes")) bytes.push_back(e);
  }
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.front()["uploaded_bytes"], 0);
  EXPECT_EQ(bytes.back()["uploaded_bytes"], gcode.size());
  EXPECT_EQ(bytes.back()["total_bytes"], gcode.size());
  for (const auto& e : bytes) EXPECT_FALSE(e.contains("warnings")) << e;
  EXPECT_EQ(events[events.size() - 2]["state"], "uploaded");

  auto uploads = fake_.http_requests();
  ASSERT_FALSE(uploads.empty());
  auto form = uploads.back().form();
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].name, "root");
  EXPECT_EQ(form[0].data, "gcodes");
  EXPECT_EQ(form[1].file_name, "cube.gcode");
  EXPECT_EQ(form[1].data, gcode);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0], json({{"filename", "cube.gcode"}}));
  // The inline file went with its job's task.
  ASSERT_TRUE(wait_for([&] { return submit_folders() == 0; }, 5s));

  fake_.push_status(json::parse(R"({"print_stats":{"state":"printing"}})"));
  fake_.push_status(json::parse(R"({"print_stats":{"state":"complete"}})"));
  auto end = ui_->job_events(id, "completed");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back()["state"], "completed");
  json jobs = ui_->result("agent.print.list_jobs", nullptr)["jobs"];
  EXPECT_EQ(jobs[0]["gcode_hash"], sha256_hex(gcode));

  // The snapshot is written just after the final state is announced.
  std::vector<fs::path> payloads;
  ASSERT_TRUE(wait_for(
      [&] {
        payloads.clear();
        for (const auto& e : fs::directory_iterator(data() / "outbox")) {
          if (e.path().filename().string().ends_with(".payload.json")) payloads.push_back(e.path());
        }
        return !payloads.empty();
      },
      5s));
  ASSERT_EQ(payloads.size(), 1u);
  std::string text = support::read_text(payloads[0]);
  EXPECT_LT(text.find("\"schema_version\": 1"), text.find("\"snapshot_id\""));
  EXPECT_LT(text.find("\"platform\""), text.find("\"frame_count\": 0"));
  json snapshot = json::parse(text);
  struct utsname names {};
  ::uname(&names);
  EXPECT_EQ(snapshot["platform"], json({{"os", "linux"}, {"arch", names.machine}}));
  EXPECT_EQ(snapshot["opt_in_level"], "frames");
  EXPECT_EQ(snapshot["final_state"], "completed");

  // A finished job stays as it ended.
  EXPECT_EQ(ui_->result("agent.print.cancel", json{{"job_id", id}}), json({{"job_id", id}}));
  EXPECT_EQ(job_state(id), "completed");
}

TEST_F(PrintJobs, RefusedSubmissionsRecordNothing) {
  Session mcp(port_, token_, "mcp-a");
  EXPECT_EQ(mcp.error("agent.print.submit", json::array()),
            "-32602 invalid params: ИИ отправляет файл только через agent.print.request_confirm: "
            "подтверждает человек");
  std::string offline =
      ui_->result("agent.printer.add",
                  json{{"name", "C"}, {"address", "127.0.0.1:9"}, {"kind", "klipper"}})["id"];
  EXPECT_EQ(
      ui_->error("agent.print.submit", json{{"printer_id", offline}, {"gcode_contents", "G28"}}),
      "-32603 internal: printer " + offline + " is not connected; connect it first");
  fs::path stub = dir_.path() / "stub.gcode";
  {
    std::ofstream out(stub);
    out << "; a\n; b\n  ; backend: stub  \nG28\n";
  }
  EXPECT_EQ(ui_->error("agent.print.submit",
                       json{{"printer_id", printer_}, {"gcode_path", stub.string()}}),
            "-32602 invalid params: " + stub.string() +
                ": это не срез, а прямоугольная заглушка демона (; backend: stub) — печатать её "
                "нельзя; обновите Vantrel Ruridu и нарежьте заново");
  // Nothing to print is refused rather than recorded as a job that never moves.
  EXPECT_EQ(ui_->error("agent.print.submit", json{{"printer_id", printer_}}),
            "-32602 invalid params: gcode_path or gcode_contents is required");
  qidi_box();
  EXPECT_EQ(ui_->error("agent.print.submit",
                       json{{"printer_id", printer_},
                            {"gcode_contents", "G28"},
                            {"vexmoor_bindings",
                             json::array({{{"machine_slot", "slot0"}, {"head_idx", 0}}})}}),
            "-32602 invalid params: Вексмур не подтверждён принтером; обновите материалы");
  EXPECT_EQ(job_count(), 0u);
  EXPECT_EQ(submit_folders(), 0u);
}

// Paths a caller names that are not files: a FIFO (a blocking open or read of one never returns),
// a folder and /dev/zero (a read of it never ends). Every method family that reads a file the
// caller names refuses them at once.
TEST_F(PrintJobs, EveryFamilyRefusesWhatIsNotARegularFile) {
  const std::string fifo = (dir_.path() / "p.gcode").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_.path() / "folder.gcode").string();
  fs::create_directories(folder);
  const std::string sig = (dir_.path() / "b.sig").string();
  std::ofstream(sig) << "{}";
  const std::string run = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
  const std::string gcode = (dir_.path() / "plain.gcode").string();
  std::ofstream(gcode) << "G28\n";
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    const std::pair<std::string, json> requests[] = {
        {"agent.print.submit", {{"printer_id", printer_}, {"gcode_path", path}}},
        {"agent.print.request_confirm", {{"printer_id", printer_}, {"gcode_path", path}}},
        {"agent.slice.file", {{"input", path}}},
        {"bundle.import_local", {{"tar_path", path}, {"sig_path", sig}}},
        {"preset.import_external",
         {{"kind", "Filament"}, {"source_format", "orca"}, {"path", path}}},
        {"preset.import_asset",
         {{"id", "9b0a2f1e-0000-4000-8000-0000000000a4"},
          {"asset_kind", "bed_model_stl"},
          {"path", path}}},
        {"agent.traceability.prepare",
         {{"run_id", run}, {"gcode_path", path}, {"preparation", json::object()}}},
        {"agent.traceability.capture_evidence",
         {{"run_id", run}, {"objects", json::array({json{{"path", path}}})}}},
        {"agent.traceability.prepare",
         {{"run_id", run},
          {"gcode_path", gcode},
          {"preparation", json::object()},
          {"evidence", {{"log_files", json::array({json{{"path", path}}})}}}}},
    };
    for (const auto& [method, params] : requests) {
      EXPECT_EQ(ui_->error(method, params),
                "-32602 invalid params: " + path + ": not a regular file")
          << method;
    }
  }
  EXPECT_EQ(job_count(), 0u);
}

// A hard link made anywhere on the same file system is one of the agent's own files under
// another name: the endpoint file (the /rpc session token) and the database are refused for what
// they are by every family that reads a caller's file to send it on or keep it (the confirmation
// before any window is asked), and nothing reaches the printer.
TEST_F(PrintJobs, EveryFamilyRefusesTheAgentsOwnFilesUnderAnotherName) {
  idle_printer_and_part();
  const fs::path endpoint = dir_.path() / "endpoint.gcode";
  const fs::path db = dir_.path() / "db.gcode";
  fs::create_hard_link(data() / "agent.endpoint", endpoint);
  fs::create_hard_link(data() / "agent.db", db);
  const std::string run = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
  const std::string gcode = (dir_.path() / "plain.gcode").string();
  std::ofstream(gcode) << "; VANTREL_PRINT_RUN: " << run << "\nG28\n";
  for (const std::string& path : {endpoint.string(), db.string()}) {
    const struct {
      std::string method;
      json params;
      std::string parameter;
    } cases[] = {
        {"agent.print.submit", {{"printer_id", printer_}, {"gcode_path", path}}, "gcode_path"},
        {"agent.print.request_confirm",
         {{"printer_id", printer_}, {"gcode_path", path}},
         "gcode_path"},
        {"agent.traceability.prepare",
         {{"run_id", run}, {"gcode_path", path}, {"preparation", json::object()}},
         "gcode_path"},
        {"agent.traceability.capture_evidence",
         {{"run_id", run}, {"objects", json::array({json{{"path", path}}})}},
         "objects.path"},
        {"agent.traceability.prepare",
         {{"run_id", run},
          {"gcode_path", gcode},
          {"preparation", json::object()},
          {"evidence", {{"log_files", json::array({json{{"path", path}}})}}}},
         "evidence.log_files.path"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ui_->error(c.method, c.params), "-32602 invalid params: " + c.parameter +
                                                    " lies in the agent's data folder: " + path)
          << c.method;
    }
  }
  EXPECT_EQ(job_count(), 0u);
  for (const auto& request : fake_.http_requests()) {
    EXPECT_NE(request.target, "/server/files/upload") << "a file was uploaded";
  }
  EXPECT_FALSE(fs::exists(data() / "print-evidence" / "captures") &&
               !fs::is_empty(data() / "print-evidence" / "captures"));
}

// A link that leads to G-code when the call is checked and to the endpoint file a moment later:
// the agent works from the file it opened at the check, so the printer gets the G-code, never
// the session token. The direct submission's link is switched by the printer itself when it is
// first asked for its objects (by then the call has been checked; the job asks before its
// upload); the confirmation's while the window has the question.
TEST_F(PrintJobs, ALinkSwitchedAfterTheCheckStillSendsTheFileThatWasChecked) {
  const fs::path part = idle_printer_and_part();
  const std::string gcode = support::read_text(part);
  const fs::path link = dir_.path() / "link.gcode";
  const fs::path endpoint = data() / "agent.endpoint";
  // Replaces the link in one rename, as a swap from outside would.
  auto point_link_at = [dir = dir_.path(), link](const fs::path& target) {
    const fs::path next = dir / "next-link";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
  };
  auto uploaded = [this] {
    std::vector<std::string> bodies;
    for (const auto& request : fake_.http_requests()) {
      if (request.target != "/server/files/upload") continue;
      auto form = request.form();
      if (form.size() == 2) bodies.push_back(form[1].data);
    }
    return bodies;
  };

  point_link_at(part);
  auto switched = std::make_shared<std::atomic<bool>>(false);
  fake_.on_request("GET", "/printer/objects/list", [point_link_at, endpoint, switched] {
    if (!switched->exchange(true)) point_link_at(endpoint);
  });
  json job =
      ui_->result("agent.print.submit",
                  json{{"printer_id", printer_}, {"gcode_path", link.string()}, {"start", false}});
  EXPECT_EQ(ui_->job_events(job["id"], "uploaded").back()["state"], "uploaded");
  ASSERT_TRUE(switched->load());
  EXPECT_EQ(uploaded(), std::vector<std::string>{gcode});

  fake_.on_request("GET", "/printer/objects/list", [] {});
  point_link_at(part);
  Session mcp(port_, token_, "mcp-a");
  int asked =
      mcp.send("agent.print.request_confirm",
               json{{"printer_id", printer_}, {"gcode_path", link.string()}, {"wait_ms", 60000}});
  json event = ui_->window_event();
  ASSERT_EQ(event["type"], "PrintConfirm") << event;
  point_link_at(endpoint);
  ui_->result("agent.window.answer",
              json{{"request_id", event["request_id"]}, {"answer", {{"accepted", true}}}});
  json submitted = mcp.reply(asked);
  ASSERT_TRUE(submitted.contains("result")) << submitted;
  ASSERT_EQ(submitted["result"]["status"], "submitted") << submitted;
  const std::string confirmed = submitted["result"]["job"]["id"];
  EXPECT_EQ(ui_->job_events(confirmed, "uploaded").back()["state"], "uploaded");
  EXPECT_EQ(uploaded(), (std::vector<std::string>{gcode, gcode}));
}

// Before, a FIFO's blocking open held the io thread of the caller's connection for good: every
// connection sharing that thread went silent, and the agent no longer ended on SIGTERM.
TEST_F(PrintJobs, AFifoHoldsNoThreadOtherConnectionsAnswerAndTheAgentStops) {
  const std::string fifo = (dir_.path() / "p.gcode").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Session mcp(port_, token_, "mcp-a");
  std::vector<int> ui_calls;
  std::vector<int> mcp_calls;
  for (int i = 0; i < 10; ++i) {
    ui_calls.push_back(
        ui_->send("agent.print.submit", json{{"printer_id", printer_}, {"gcode_path", fifo}}));
    mcp_calls.push_back(mcp.send("agent.print.request_confirm",
                                 json{{"printer_id", printer_}, {"gcode_path", fifo}}));
  }
  // New connections, spread over the io threads, finish hello and answer meanwhile.
  for (int i = 0; i < 8; ++i) {
    Session other(port_, token_, "ui-other-" + std::to_string(i));
    EXPECT_TRUE(other.call("agent.printer.list", nullptr).contains("result"));
  }
  const std::string refusal = "invalid params: " + fifo + ": not a regular file";
  for (int id : ui_calls) EXPECT_EQ(ui_->reply(id)["error"]["message"], refusal);
  for (int id : mcp_calls) EXPECT_EQ(mcp.reply(id)["error"]["message"], refusal);
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait_exit(10s), 0) << agent_->stderr_text();
}

TEST_F(PrintJobs, PauseResumeAndCancelFollowWhatThePrinterAccepted) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const std::string id = submit_inline("G28\n", "a.gcode");
  ui_->job_events(id, "printing");

  EXPECT_EQ(ui_->error("agent.print.resume", json{{"job_id", id}}),
            "-32603 internal: job is not in paused state (got printing)");
  EXPECT_EQ(ui_->result("agent.print.pause", json{{"job_id", id}}), json({{"job_id", id}}));
  EXPECT_EQ(ui_->error("agent.print.pause", json{{"job_id", id}}),
            "-32603 internal: job is not in printing state (got paused)");
  EXPECT_EQ(ui_->result("agent.print.resume", json{{"job_id", id}}), json({{"job_id", id}}));

  // A cancel the printer refuses leaves the print running and recorded so.
  fake_.command_reply("printer.print.cancel",
                      json{{"error", {{"code", 400}, {"message", "busy homing"}}}});
  EXPECT_EQ(ui_->error("agent.print.cancel", json{{"job_id", id}}),
            "-32603 internal: Moonraker returned error: busy homing");
  EXPECT_EQ(job_state(id), "printing");
  fake_.command_reply("printer.print.cancel", std::nullopt);
  fake_.command_reply("printer.print.cancel", json{{"result", "ok"}});
  EXPECT_EQ(ui_->result("agent.print.cancel", json{{"job_id", id}}), json({{"job_id", id}}));
  EXPECT_EQ(job_state(id), "canceled");
  // Cancelling it again still succeeds and changes nothing; the refused transition is logged.
  EXPECT_EQ(ui_->result("agent.print.cancel", json{{"job_id", id}}), json({{"job_id", id}}));
  EXPECT_EQ(job_state(id), "canceled");
  auto refused = agent_->wait_for_log("job transition failed");
  ASSERT_TRUE(refused) << agent_->stderr_text();
  EXPECT_EQ(refused->at("level"), "WARN");
  EXPECT_EQ(refused->at("fields").at("e"), "invalid transition: canceled -> canceled");
  EXPECT_EQ(refused->at("fields").at("job_id"), id);
  EXPECT_EQ(ui_->error("agent.print.cancel", json{{"job_id", "01J00000000000000000000000"}}),
            "-33001 not found: 01J00000000000000000000000");
}

// Jobs whose prints are no longer the printer's current one (a later job's print runs) are
// settled when asked to pause or cancel, as the printer's history tells, and no command reaches
// the printer's print. The oldest of seventeen jobs, the sixteen after it only uploaded, is still
// followed to its print's end.
TEST_F(PrintJobs, ControlActsOnlyOnTheJobsOwnPrint) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  fake_.command_reply("server.history.list",
                      json{{"result",
                            {{"count", 2},
                             {"jobs", json::array({{{"job_id", "000002"},
                                                    {"filename", "c.gcode"},
                                                    {"status", "completed"},
                                                    {"start_time", 2.0}},
                                                   {{"job_id", "000001"},
                                                    {"filename", "a.gcode"},
                                                    {"status", "cancelled"},
                                                    {"start_time", 1.0}}})}}}});
  std::vector<std::string> ids;
  for (const char* name : {"a.gcode", "c.gcode", "d.gcode"}) {
    ids.push_back(submit_inline("G28\n", name));
    ui_->job_events(ids.back(), "printing");
  }
  auto commands = [this] {
    int n = 0;
    for (const auto& m : fake_.ws_messages()) {
      const std::string method = m.value("method", "");
      n += method == "printer.print.pause" || method == "printer.print.cancel" ||
           method == "printer.print.resume";
    }
    return n;
  };
  EXPECT_EQ(ui_->error("agent.print.pause", json{{"job_id", ids[0]}}),
            "-32603 internal: job is not in printing state (got canceled)");
  EXPECT_EQ(job_state(ids[0]), "canceled");
  EXPECT_EQ(ui_->result("agent.print.cancel", json{{"job_id", ids[1]}}),
            json({{"job_id", ids[1]}}));
  EXPECT_EQ(job_state(ids[1]), "completed");
  EXPECT_EQ(commands(), 0);
  EXPECT_EQ(job_state(ids[2]), "printing");

  for (int i = 0; i < 16; ++i) {
    json later = ui_->result("agent.print.submit", json{{"printer_id", printer_},
                                                        {"gcode_contents", "G28\n"},
                                                        {"remote_name", "later.gcode"},
                                                        {"start", false}});
    ui_->job_events(later["id"], "uploaded");
  }
  fake_.push_status(json{{"print_stats", {{"state", "printing"}, {"filename", "d.gcode"}}}});
  fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
  auto events = ui_->job_events(ids[2], "completed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "completed");
  EXPECT_EQ(commands(), 0);
}

TEST_F(PrintJobs, CancelDuringUploadCutsItAndNeverStarts) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  // The printer takes the first bytes and reads on only once the job is canceled, so the cancel
  // always comes while the upload is under way, however fast or slow the machine is. The file is
  // far larger than any socket buffer.
  std::promise<void> arrived;
  std::promise<void> canceled;
  auto read_on = canceled.get_future();
  fake_.hold_next_upload([&arrived, &read_on] {
    arrived.set_value();
    read_on.wait_for(60s);
    return false;
  });
  constexpr std::size_t kSize = 32u << 20;
  const std::string id = submit_inline(std::string(kSize, 'G'), "big.gcode");
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ui_->result("agent.print.cancel", json{{"job_id", id}}), json({{"job_id", id}}));
  auto events = ui_->job_events(id, "canceled");
  canceled.set_value();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "canceled");
  // The agent drops the transfer: the printer sees the request end before its body did.
  ASSERT_TRUE(fake_.wait_until(
      [](const auto& f) {
        auto r = f.http_requests();
        return !r.empty() && !r.back().complete;
      },
      20s));
  EXPECT_LT(fake_.http_requests().back().body_size, kSize);
  ASSERT_TRUE(wait_for([&] { return submit_folders() == 0; }, 20s));
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(job_state(id), "canceled");
}

// A G-code file cut short while it is being sent fails its job at once, naming where the file
// ended. The printer takes the first bytes before the cut, so the agent is still reading the file
// when it shrinks: the cut lies far beyond what any socket buffer can hold.
TEST_F(PrintJobs, AFileCutShortDuringItsUploadFailsTheJobAtOnce) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const fs::path gcode = dir_.path() / "cut.gcode";
  constexpr std::uint64_t kSize = 32u << 20;
  constexpr std::uint64_t kCut = 24u << 20;
  std::ofstream(gcode, std::ios::binary) << std::string(kSize, 'G');
  fake_.hold_next_upload([&gcode] {
    fs::resize_file(gcode, kCut);
    return false;
  });
  json job = ui_->result("agent.print.submit",
                         json{{"printer_id", printer_}, {"gcode_path", gcode.string()}});
  const std::string id = job["id"];
  auto events = ui_->job_events(id, "failed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "failed");
  EXPECT_EQ(events.back()["error"], "upload failed: read " + gcode.string() +
                                        ": the file ended after 25165824 of its 33554432 bytes");
  EXPECT_EQ(job_state(id), "failed");
  EXPECT_TRUE(starts().empty());
  // The caller's own file is never removed by its job.
  EXPECT_EQ(fs::file_size(gcode), kCut);
}

// Stopping the agent while an upload waits on a stalled printer ends the upload before the
// runtime goes: the job is recorded failed, its temporary file is removed and the process exits
// cleanly. Under the sanitizers a transfer still holding the agent state at exit is a leak
// report, which fails the exit status.
TEST_F(PrintJobs, StoppingDuringAnUploadEndsTheJobAndRemovesItsFile) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  std::promise<void> arrived;
  fake_.hold_next_upload([&arrived] {
    arrived.set_value();
    return true;
  });
  const std::string id = submit_inline(std::string(4u << 20, 'G'), "big.gcode");
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(submit_folders(), 1u);
  agent_->signal(SIGTERM);
  ASSERT_EQ(agent_->wait_exit(60s), 0) << agent_->stderr_text();
  EXPECT_EQ(submit_folders(), 0u);
  EXPECT_EQ(sqlite("SELECT state, error FROM jobs WHERE id = '" + id + "';"),
            "failed|upload failed: upload to http://" + fake_.address() +
                "/server/files/upload: the HTTP client was closed\n");
}

// A printer that refuses the file is named once, with its answer: the reason after one prefix.
TEST_F(PrintJobs, ARefusedUploadGivesThePrintersAnswerOnce) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{500, "disk full", "text/plain"});
  const std::string id = submit_inline("G28\n", "refused.gcode");
  auto events = ui_->job_events(id, "failed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["error"], "upload failed: 500 Internal Server Error disk full");
  EXPECT_EQ(sqlite("SELECT state, error FROM jobs WHERE id = '" + id + "';"),
            "failed|upload failed: 500 Internal Server Error disk full\n");
}

// What kills in the middle of writes leave (the atomic writer's temporary files, a snapshot
// without its final name, a pivot's copy of the user folder, the evidence store's captures, runs
// and reports, an attachment archive being unpacked, a download, the install id's creation file,
// submission folders) is gone after the next start, a temporary whose name carries a live
// process id among them (no writer runs while the agent holds its folder); a submission folder
// another process holds and every name the agent's writers never make stay.
TEST_F(PrintJobs, WhatKilledRunsLeftIsRemovedAtTheNextStart) {
  agent_->signal(SIGTERM);
  ASSERT_EQ(agent_->wait_exit(60s), 0) << agent_->stderr_text();
  // No process has the pid the kernel's limit names.
  long dead = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> dead;
  ASSERT_GT(dead, 0);
  const std::string mine = std::to_string(::getpid());
  const std::string kCapture = "0190a6b4-0000-4000-8000-000000000001";
  const fs::path profiles = data() / "profiles";
  ASSERT_TRUE(fs::is_directory(profiles / "user"));
  auto plant = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  const std::vector<fs::path> gone = {
      data() / ("prefs." + std::to_string(dead) + "-3-0a1b2c3d.json.tmp"),
      data() / ("agent." + std::to_string(dead) + "-0-ffffffff.endpoint.tmp"),
      profiles / "user" / "process" / ("6f1c." + std::to_string(dead) + "-7-12345678.json.tmp"),
      profiles / "snapshots" / "2026-01-02T03-04-05.412+00-00.partial" / "user.tar.zst",
      profiles / "user.next" / "process" / "6f1c.json",
      profiles / "settings_schema.next.json",
      data() / ("prefs." + mine + "-1-0a1b2c3d.json.tmp"),
      // A capture, a sealed run and a report under construction in the evidence store.
      data() / "print-evidence" / "captures" / ".tmpA1b2C3" / "model-0.stl",
      data() / "print-evidence" / "runs" / ".tmpZz9Yy8" / "manifest.json",
      data() / "print-evidence" / "captures" / kCapture / ".tmpQw3Er4",
      // An attachment archive being unpacked, a download being received.
      data() / "assistant" / "archives" / ("0123456789abcdef." + mine + "-0.partial") / "a.stl",
      data() / "assistant" / "downloads" / ".tmpXy7Zk2",
      // The install id's creation file, of a kill before the id was published from it.
      data() / "install_id.5f0c2b9e-3d4a-4b6c-8e1f-0a2b3c4d5e6f.tmp",
  };
  const std::vector<fs::path> kept = {
      data() / "notes.tmp",
      profiles / "user" / "process" / "notes.json.tmp",
      profiles / "snapshots" / "backup.partial" / "user.tar.zst",
      data() / "print-evidence" / "captures" / kCapture / "capture.json",
      data() / "assistant" / "archives" / "0123456789abcdef" / "a.stl",
      data() / "assistant" / "archives" / "notes.partial" / "a.txt",
      data() / "assistant" / "downloads" / ".tmpnotes.txt",
      data() / ".tmpAbCdEf",
      data() / "install_id.notes.tmp",
  };
  for (const auto& p : gone) plant(p);
  for (const auto& p : kept) plant(p);
  const fs::path submissions = tmp() / ("vantrel-calibration-gcodes-" + std::to_string(::getuid()));
  fs::create_directories(submissions);
  fs::permissions(submissions, fs::perms::owner_all);
  plant(submissions / "submit-Ab3dE9" / "a.gcode");
  plant(submissions / "submit-HeLd01" / "b.gcode");
  const int held = ::open((submissions / "submit-HeLd01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  start_agent();
  // Written before "agent ready", which the start waited for.
  EXPECT_NE(agent_->stderr_text().find("removed what earlier runs left behind"), std::string::npos);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto* folder : {"captures/.tmpA1b2C3", "runs/.tmpZz9Yy8"}) {
    EXPECT_FALSE(fs::exists(data() / "print-evidence" / folder)) << folder;
  }
  EXPECT_FALSE(
      fs::exists(data() / "assistant" / "archives" / ("0123456789abcdef." + mine + "-0.partial")));
  EXPECT_FALSE(fs::exists(profiles / "snapshots" / "2026-01-02T03-04-05.412+00-00.partial"));
  EXPECT_FALSE(fs::exists(profiles / "user.next"));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(submissions / "submit-Ab3dE9"));
  EXPECT_TRUE(fs::exists(submissions / "submit-HeLd01" / "b.gcode"));
  ::close(held);
  fs::remove_all(submissions / "submit-HeLd01");
  // The agent still works on what it kept.
  EXPECT_TRUE(ui_->call("agent.printer.list", nullptr).contains("result"));
}

TEST_F(PrintJobs, APrintThatEndsBeforeItsJobIsPrintingStillEndsTheJob) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  // The printer runs the whole print before it answers the start.
  fake_.command_delay("printer.print.start", 400ms);
  fake_.on_command("printer.print.start", [this](const json&) {
    fake_.push_status(json::parse(R"({"print_stats":{"state":"printing"}})"));
    fake_.push_status(json::parse(R"({"print_stats":{"state":"complete"}})"));
  });
  const std::string id = submit_inline("G28\n", "short.gcode");
  auto events = ui_->job_events(id, "completed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "completed");
  EXPECT_EQ(events[events.size() - 2]["state"], "printing");
}

// Klipper stops a print on a G-code it refuses: the job fails with the printer's own words, also
// when the print started and stopped between two of the printer's reports.
TEST_F(PrintJobs, APrintThePrinterStopsWithAnErrorFailsWithItsMessage) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const std::string refused = "Invalid speed in 'G1 E-.8 F0'";
  struct Case {
    const char* what;
    std::vector<json> reports;
  } cases[] = {
      {"seen printing",
       {json{{"print_stats", {{"state", "printing"}, {"filename", "cube.gcode"}}}},
        json{{"print_stats", {{"state", "error"}, {"message", refused}}}}}},
      {"standby straight to error",
       {json{{"print_stats",
              {{"state", "error"}, {"filename", "cube.gcode"}, {"message", refused}}}}}},
  };
  for (const auto& c : cases) {
    fake_.push_status(json{{"print_stats", {{"state", "standby"}, {"message", ""}}}});
    const std::string id = submit_inline("G28\nG1 E-.8 F0\n", "cube.gcode");
    ui_->job_events(id, "printing");
    for (const auto& report : c.reports) fake_.push_status(report);
    auto end = ui_->job_events(id, "failed");
    ASSERT_FALSE(end.empty()) << c.what;
    EXPECT_EQ(end.back()["state"], "failed") << c.what;
    EXPECT_EQ(end.back()["error"], refused) << c.what;
    const json listed = ui_->result("agent.print.list_jobs", nullptr);
    for (const auto& job : listed["jobs"]) {
      if (job["id"] == id) {
        EXPECT_EQ(job["error"], refused) << c.what;
      }
    }
  }
}

// A print retried while the printer still shows the error of the attempt before: when the new
// print stops before the printer's next report, the state named in that report has not changed,
// and only the message or the run (file and print time) tell that the print ended.
TEST_F(PrintJobs, ARetriedPrintThatStopsAtOnceEndsItsJob) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const std::string refused = "Invalid speed in 'G1 E-.8 F0'";
  const json old_error = {{"state", "error"},
                          {"filename", "cube.gcode"},
                          {"message", "Move out of range"},
                          {"print_duration", 7.0}};
  json same_error = old_error;
  same_error["message"] = refused;
  struct Case {
    const char* what;
    json before;  // print_stats when the printer is connected
    std::vector<json> reports;
    const char* state;
    json error;
    bool at_start = false;  // the reports come before the start is answered
  } cases[] = {
      {"a new message",
       old_error,
       {json{{"print_stats", {{"message", refused}}}}},
       "failed",
       refused},
      {"the same message, a new print time",
       same_error,
       {json{{"print_stats", {{"print_duration", 1.0}, {"total_duration", 1.5}}}}},
       "failed",
       refused},
      {"the same message, another file",
       same_error,
       {json{{"print_stats", {{"filename", "other.gcode"}}}}},
       "failed",
       refused},
      // Reports that tell of no new print end nothing: the end comes with the later message.
      {"unrelated reports first",
       old_error,
       {json{{"extruder", {{"temperature", 31.5}}}},
        json{{"print_stats", {{"total_duration", 9.0}, {"message", ""}}}},
        json{{"print_stats", {{"message", refused}}}}},
       "failed",
       refused},
      {"cancelled at once",
       old_error,
       {json{{"print_stats", {{"state", "cancelled"}, {"print_duration", 1.0}}}}},
       "canceled",
       nullptr},
      {"a new message before the start is answered",
       old_error,
       {json{{"print_stats", {{"message", refused}}}}},
       "failed",
       refused,
       true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh connection.
    ASSERT_NO_FATAL_FAILURE(reconnect_with(json{{"print_stats", c.before}})) << c.what;

    std::vector<json> at_start = c.at_start ? c.reports : std::vector<json>{};
    fake_.on_command("printer.print.start", [this, at_start](const json&) {
      for (const auto& report : at_start) fake_.push_status(report);
    });
    const std::string id = submit_inline("G28\nG1 E-.8 F0\n", "cube.gcode");
    if (!c.at_start) {
      ui_->job_events(id, "printing");
      for (const auto& report : c.reports) fake_.push_status(report);
    }
    auto events = ui_->job_events(id, c.state);
    ASSERT_FALSE(events.empty()) << c.what;
    const json& end = events.back();
    EXPECT_EQ(end, last_event(end, id, c.state, c.error)) << c.what;
    EXPECT_EQ(job_state(id), c.state) << c.what;
  }
}

// One file started three times on a real printer that fails it at its first move, as recorded: the
// retries leave the printer's state, message and file as they were, so only the error line after
// the start and a new total time tell of each end. Each attempt fails with the printer's words,
// in whatever order the agent hears the error, the start's answer and its own "printing"; a job
// of an earlier run that still reads printing is not taken for any of them (it is settled on its
// own).
TEST_F(PrintJobs, EachAttemptOfAFileThatFailsAtItsFirstMoveFails) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const auto recording = support::read_moonraker_recording(
      fs::path(MOONRAKER_RECORDINGS) / "retried-print-that-fails-at-once.json",
      "printer.print.start");
  ASSERT_EQ(recording.answers.size(), 3u);
  const std::string refused = "Must home axis first: 11.000 10.000 0.000 [0.000]";
  // Its print ended while no agent listened.
  const std::string stale = "01J000000000000000000000PP";
  sqlite("INSERT INTO jobs (id, printer_id, state, started_at) VALUES ('" + stale + "', '" +
         printer_ + "', 'printing', strftime('%s', 'now') - 3600);");
  ASSERT_EQ(job_state(stale), "printing");

  // A printer sends its history's notifications of a print right after the status report of
  // the same poll: they move with the report.
  auto is_report = [](const support::FakeScriptStep& step) {
    const std::string method = step.message.value("method", "");
    return method == "notify_status_update" || method == "notify_history_changed";
  };
  enum class Order { AsRecorded, AllAtOnce, ReportBeforeTheAnswer, ReportAfterPrinting };
  for (Order order : {Order::AsRecorded, Order::AllAtOnce, Order::ReportBeforeTheAnswer,
                      Order::ReportAfterPrinting}) {
    const std::string what = order == Order::AsRecorded              ? "as recorded"
                             : order == Order::AllAtOnce             ? "all at once"
                             : order == Order::ReportBeforeTheAnswer ? "the report first"
                                                                     : "the report after printing";
    reconnect_with(recording.subscribe_status);
    auto scripts = recording.answers;
    std::vector<std::vector<json>> held(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      auto& steps = scripts[i];
      std::vector<support::FakeScriptStep> reports;
      std::copy_if(steps.begin(), steps.end(), std::back_inserter(reports), is_report);
      switch (order) {
        case Order::AsRecorded: break;
        case Order::AllAtOnce:
          for (auto& step : steps) step.at = 0ms;
          break;
        case Order::ReportBeforeTheAnswer: {
          std::erase_if(steps, is_report);
          auto reply =
              std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.reply; });
          ASSERT_NE(reply, steps.end());
          for (auto& report : reports) report.at = reply->at;
          steps.insert(reply, reports.begin(), reports.end());
          break;
        }
        case Order::ReportAfterPrinting:
          std::erase_if(steps, is_report);
          for (const auto& report : reports) held[i].push_back(report.message);
          break;
      }
    }
    fake_.command_scripts("printer.print.start", scripts);
    for (std::size_t attempt = 0; attempt < scripts.size(); ++attempt) {
      const std::string id =
          submit_inline("G90\nM82\nG1 X11 Y10 F3000\nG1 X21 Y20\n", "part.gcode");
      auto events = ui_->job_events(id, "printing");
      ASSERT_FALSE(events.empty()) << what << ", attempt " << attempt + 1;
      for (const auto& report : held[attempt]) fake_.push(report);
      events = ui_->job_events(id, "failed");
      ASSERT_FALSE(events.empty()) << what << ", attempt " << attempt + 1;
      const json& end = events.back();
      EXPECT_EQ(end, last_event(end, id, "failed", refused)) << what << ", attempt " << attempt + 1;
    }
  }
  std::string failed;
  for (int i = 0; i < 12; ++i) failed += "failed|" + refused + "\n";
  EXPECT_EQ(sqlite("SELECT state, error FROM jobs WHERE id != '" + stale + "';"), failed);
  // The first connection that heard the printer again settled it: nothing the printer said told
  // how its print ended.
  EXPECT_EQ(sqlite("SELECT state, error FROM jobs WHERE id = '" + stale + "';"),
            "failed|the print ended while the agent could not hear the printer\n");

  // An error line the printer sends before it accepts the next start is not that print's: the
  // print runs and completes.
  fake_.command_scripts(
      "printer.print.start",
      {{{0ms, json{{"jsonrpc", "2.0"},
                   {"method", "notify_gcode_response"},
                   {"params", json::array({"!! Unknown command:\"FOO\""})}}},
        {1ms, json{{"jsonrpc", "2.0"}, {"result", "ok"}}, true},
        {300ms, status_update(json{{"print_stats", {{"state", "printing"}, {"message", ""}}}})},
        {600ms, status_update(json{{"print_stats", {{"state", "complete"}}}})}}});
  const std::string homed = submit_inline("G28\nG1 X11 Y10 F3000\n", "part.gcode");
  auto events = ui_->job_events(homed, "completed");
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_NE(e["state"], "failed") << e;
  EXPECT_EQ(events.back()["state"], "completed");
}

// An agent killed during an upload, with another job only queued: at its next start both end
// failed saying the agent stopped during them, and neither is taken for the printer's active job.
TEST_F(PrintJobs, JobsAKilledAgentLeftHalfWayFailAtTheNextStart) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  std::promise<void> arrived;
  fake_.hold_next_upload([&arrived] {
    arrived.set_value();
    return true;
  });
  const std::string uploading = submit_inline(std::string(4u << 20, 'G'), "big.gcode");
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  agent_->signal(SIGKILL);
  ASSERT_EQ(agent_->wait_exit(20s), 128 + SIGKILL);
  ASSERT_EQ(sqlite("SELECT state FROM jobs WHERE id = '" + uploading + "';"), "uploading\n");
  // Accepted, its task not yet begun when the agent died.
  const std::string queued = "01J000000000000000000000QQ";
  sqlite("INSERT INTO jobs (id, printer_id, state, started_at) VALUES ('" + queued + "', '" +
         printer_ + "', 'queued', strftime('%s', 'now') + 1);");

  start_agent();
  std::map<std::string, json> listed;
  const json jobs = ui_->result("agent.print.list_jobs", nullptr)["jobs"];
  for (const auto& job : jobs) listed[job["id"].get<std::string>()] = job;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[uploading]["state"], "failed");
  EXPECT_EQ(listed[uploading]["error"], "upload failed: the agent stopped during the job");
  EXPECT_EQ(listed[queued]["state"], "failed");
  EXPECT_EQ(listed[queued]["error"], "the agent stopped during the job");
  EXPECT_FALSE(listed[queued]["finished_at"].is_null());

  ui_->result(
      "agent.adaptive.set",
      json::parse(R"({"rule":{"id":"r1","name":"Cool down","trigger":{"type":"ManualEvent",)"
                  R"("event_label":"hot"},"actions":[{"type":"AdjustParameter",)"
                  R"("parameter":"bed_temp","delta":5},{"type":"PausePrint"}]}})"));
  EXPECT_EQ(ui_->result("agent.adaptive.fire_manual_event",
                        json{{"printer_id", printer_}, {"event_label", "hot"}}),
            json({{"rules_fired", 1}}));
  EXPECT_EQ(ui_->adaptive_event()["action_outcomes"],
            json({"adjust bed_temp +5 -> skipped (no active job to audit against)",
                  "pause -> no active job"}));
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM parameter_adjustments;"), "0\n");
}

// The network drops for a second mid-print while the printer prints on: the job is still
// printing when the printer is heard again, and completes with the print.
TEST_F(PrintJobs, AShortNetworkDropMidPrintLeavesTheJobToComplete) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const std::string id = submit_inline("G28\n", "cube.gcode");
  ui_->job_events(id, "printing");
  const json printing = {{"print_stats", {{"state", "printing"}, {"filename", "cube.gcode"}}}};
  fake_.push_status(printing);
  fake_.subscribe_status(printing);
  const int subscribed = fake_.subscribe_count();
  fake_.close_sockets();
  ASSERT_TRUE(fake_.wait_until(
      [subscribed](const auto& f) { return f.subscribe_count() > subscribed; }, 35s));
  EXPECT_EQ(job_state(id), "printing");

  fake_.push_status(json{{"print_stats", {{"state", "complete"}, {"filename", "cube.gcode"}}}});
  auto events = ui_->job_events(id, "completed");
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_NE(e["state"], "failed") << e;
  EXPECT_EQ(events.back()["state"], "completed");
}

// Printed right after the connect, as a real printer answers it: the subscribe's first reply comes
// only after the start's "ok" and the error line, and already reads the print's error; nothing
// after it tells of the print. The job fails with the printer's words.
TEST_F(PrintJobs, APrintSubmittedRightAfterTheConnectEndsWithTheFirstReport) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const auto recording = support::read_moonraker_recording(
      fs::path(MOONRAKER_RECORDINGS) / "print-started-before-the-first-report.json",
      "printer.print.start");
  ASSERT_EQ(recording.answers.size(), 1u);
  ASSERT_EQ(std::count_if(recording.answers[0].begin(), recording.answers[0].end(),
                          [](const auto& step) { return step.subscribe_reply; }),
            1);
  ui_->result("agent.printer.disconnect", json{{"printer_id", printer_}});
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  // The subscribe is answered by the start's script, after the start.
  fake_.subscribe_status(std::nullopt);
  fake_.command_scripts("printer.print.start", recording.answers);
  ui_->result("agent.printer.connect", json{{"printer_id", printer_}});
  const std::string id = submit_inline("G90\nM82\nG1 X11 Y10 F3000\nG1 X21 Y20\n", "fails.gcode");
  auto events = ui_->job_events(id, "failed");
  ASSERT_FALSE(events.empty());
  const json& end = events.back();
  EXPECT_EQ(end,
            last_event(end, id, "failed", "Must home axis first: 11.000 10.000 0.000 [0.000]"));
  EXPECT_EQ(job_state(id), "failed");
  // The order the printer saw: the subscribe, then the start, then nothing else unanswered.
  std::vector<std::string> sent;
  for (const auto& m : fake_.ws_messages()) sent.push_back(m.value("method", ""));
  const auto subscribe = std::find(sent.rbegin(), sent.rend(), "printer.objects.subscribe");
  const auto start = std::find(sent.rbegin(), sent.rend(), "printer.print.start");
  ASSERT_TRUE(subscribe != sent.rend() && start != sent.rend());
  EXPECT_GT(subscribe - sent.rbegin(), start - sent.rbegin());
}

// A short file started twice while the printer still shows the last print's error, as recorded:
// the first run moves the state from error to complete, the second leaves it complete and changes
// only the total time. Each job completes, from the report alone or from the file's last line
// alone as well.
TEST_F(PrintJobs, ShortPrintsBetweenTwoReportsComplete) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const auto recording = support::read_moonraker_recording(
      fs::path(MOONRAKER_RECORDINGS) / "short-prints-between-two-reports.json",
      "printer.print.start");
  ASSERT_EQ(recording.answers.size(), 2u);
  auto is_report = [](const support::FakeScriptStep& step) {
    return step.message.value("method", "") == "notify_status_update";
  };
  auto is_line_or_history = [](const support::FakeScriptStep& step) {
    const std::string method = step.message.value("method", "");
    return method == "notify_history_changed" ||
           (method == "notify_gcode_response" && step.message["params"][0] == "Done printing file");
  };
  auto is_history = [](const support::FakeScriptStep& step) {
    return step.message.value("method", "") == "notify_history_changed";
  };
  enum class Signs { AsRecorded, ReportOnly, LineOnly, HistoryOnly };
  for (Signs signs : {Signs::AsRecorded, Signs::ReportOnly, Signs::LineOnly, Signs::HistoryOnly}) {
    const std::string what = signs == Signs::AsRecorded   ? "as recorded"
                             : signs == Signs::ReportOnly ? "the report only"
                             : signs == Signs::LineOnly   ? "the line only"
                                                          : "the history only";
    reconnect_with(recording.subscribe_status);
    auto scripts = recording.answers;
    // The second run has no history entry of its own.
    if (signs == Signs::HistoryOnly) scripts.resize(1);
    for (auto& steps : scripts) {
      if (signs == Signs::ReportOnly) std::erase_if(steps, is_line_or_history);
      if (signs == Signs::LineOnly) {
        std::erase_if(steps, [&](const auto& step) { return is_report(step) || is_history(step); });
      }
      if (signs == Signs::HistoryOnly) {
        std::erase_if(steps, [&](const auto& step) {
          return is_report(step) || (is_line_or_history(step) && !is_history(step));
        });
      }
    }
    fake_.command_scripts("printer.print.start", scripts);
    for (std::size_t run = 0; run < scripts.size(); ++run) {
      const std::string id = submit_inline("G28\nG1 X10 Y10\nG1 X20 Y20\n", "short.gcode");
      auto events = ui_->job_events(id, "completed");
      ASSERT_FALSE(events.empty()) << what << ", run " << run + 1;
      for (const auto& e : events) EXPECT_NE(e["state"], "failed") << what << e;
      EXPECT_EQ(events.back()["state"], "completed") << what << ", run " << run + 1;
      EXPECT_EQ(job_state(id), "completed") << what << ", run " << run + 1;
    }
  }
}

// A print whose end the agent did not hear: the agent killed or stopped, or the printer
// disconnected and connected again, while the print went on. At the next connect the printer's
// first report and its history settle the job, as a real printer answers after such a print
// (recorded); where nothing tells, the job fails saying so.
TEST_F(PrintJobs, APrintThatEndedWhileTheAgentCouldNotHearItSettlesAtTheConnect) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const fs::path file =
      fs::path(MOONRAKER_RECORDINGS) / "prints-that-end-while-nobody-listens.json";
  const auto recording = support::read_moonraker_recording(file, "server.history.list");
  ASSERT_EQ(recording.answers.size(), 2u);
  ASSERT_EQ(recording.subscribe_statuses.size(), 4u);
  auto history = [&](std::size_t i) {
    for (const auto& step : recording.answers[i]) {
      if (step.reply) return step.message["result"];
    }
    return json();
  };
  const json completed_status = recording.subscribe_statuses[1];
  const json cancelled_status = recording.subscribe_statuses[3];
  ASSERT_EQ(completed_status["print_stats"]["state"], "complete");
  ASSERT_EQ(cancelled_status["print_stats"]["state"], "cancelled");
  const json standby = {{"print_stats", {{"state", "standby"}, {"filename", ""}}}};
  const json paused = {{"print_stats", {{"state", "paused"}, {"filename", "long.gcode"}}}};
  const json other_printing = {
      {"print_stats", {{"state", "printing"}, {"filename", "other.gcode"}}}};
  const json empty_history = {{"count", 0}, {"jobs", json::array()}};
  const std::string unheard = "the print ended while the agent could not hear the printer";

  enum class Away { Killed, Stopped, Reconnected };
  struct Case {
    const char* what;
    Away away;
    json status;   // the first report of the next connection
    json history;  // the printer's history then
    const char* state;
    json error;
    double printer_start = 1;  // when the history's newest entry started, after the job was made
  } cases[] = {
      {"completed while killed", Away::Killed, completed_status, history(0), "completed", nullptr},
      // Another print runs there now: only the history tells of the job's.
      {"another print since", Away::Killed, other_printing, history(0), "completed", nullptr},
      // With no id of its print heard, the newest entry of its file is the job's print, however
      // far the printer's clock is from the agent's.
      {"the printer's clock hours behind", Away::Stopped, standby, history(1), "canceled", nullptr,
       -7200},
      {"cancelled while disconnected", Away::Reconnected, cancelled_status, history(1), "canceled",
       nullptr},
      {"cancelled while stopped", Away::Stopped, cancelled_status, history(1), "canceled", nullptr},
      {"no history, another state", Away::Stopped, standby, empty_history, "failed", unheard},
      {"history refused", Away::Reconnected, standby, nullptr, "failed", unheard},
      // Still paused there: the job shows it, and ends with the print.
      {"paused meanwhile", Away::Killed, paused, empty_history, "paused", nullptr},
  };
  for (const auto& c : cases) {
    fake_.subscribe_status(json{{"print_stats", {{"state", "standby"}}}});
    fake_.command_reply("server.history.list", json{{"result", empty_history}});
    reconnect_with(json{{"print_stats", {{"state", "standby"}}}});
    const std::string id = submit_inline("G28\n", "long.gcode");
    ui_->job_events(id, "printing");
    fake_.push_status(json{{"print_stats", {{"state", "printing"}, {"filename", "long.gcode"}}}});
    ASSERT_TRUE(wait_for([&] { return job_state(id) == "printing"; }, 10s)) << c.what;
    std::int64_t made = 0;
    const json listed_jobs = ui_->result("agent.print.list_jobs", nullptr);
    for (const auto& job : listed_jobs["jobs"]) {
      if (job["id"] == id) made = job["started_at"];
    }
    ASSERT_NE(made, 0) << c.what;
    // The printer's clock: the history's newest print started when the case says.
    json listed = c.history;
    if (listed.is_object() && !listed["jobs"].empty()) {
      const double shift = static_cast<double>(made) + c.printer_start -
                           listed["jobs"][0]["start_time"].get<double>();
      for (auto& entry : listed["jobs"]) {
        entry["start_time"] = entry["start_time"].get<double>() + shift;
        entry["end_time"] = entry["end_time"].get<double>() + shift;
      }
    }
    switch (c.away) {
      case Away::Killed:
      case Away::Stopped:
        agent_->signal(c.away == Away::Killed ? SIGKILL : SIGTERM);
        agent_->wait_exit(30s);
        break;
      case Away::Reconnected:
        ui_->result("agent.printer.disconnect", json{{"printer_id", printer_}});
        break;
    }
    ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; })) << c.what;
    EXPECT_EQ(sqlite("SELECT state FROM jobs WHERE id = '" + id + "';"), "printing\n") << c.what;
    fake_.subscribe_status(c.status);
    if (c.history.is_null()) {
      fake_.command_reply("server.history.list",
                          json{{"error", {{"code", 404}, {"message", "Method not found"}}}});
    } else {
      fake_.command_reply("server.history.list", json{{"result", listed}});
    }
    if (c.away != Away::Reconnected) start_agent();
    ui_->result("agent.printer.connect", json{{"printer_id", printer_}});
    auto events = ui_->job_events(id, c.state);
    ASSERT_FALSE(events.empty()) << c.what;
    const json& end = events.back();
    EXPECT_EQ(end, last_event(end, id, c.state, c.error)) << c.what;
    EXPECT_EQ(job_state(id), c.state) << c.what;
    if (std::string(c.state) == "paused") {
      fake_.push_status(json{{"print_stats", {{"state", "printing"}}}});
      fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
      events = ui_->job_events(id, "completed");
      ASSERT_FALSE(events.empty()) << c.what;
      EXPECT_EQ(events.front()["state"], "printing") << c.what;
    }
  }
}

// A PAUSE in the G-code itself: the printer pauses the print, and the job shows it paused, so
// that it can be resumed through the agent; resumed at the printer, it shows printing again.
TEST_F(PrintJobs, APausePrintedFromTheGcodePausesTheJob) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  const std::string id = submit_inline("G28\nPAUSE\nG1 X10\nPAUSE\nG1 X20\n", "cube.gcode");
  ui_->job_events(id, "printing");
  const json printing = {{"print_stats", {{"state", "printing"}, {"filename", "cube.gcode"}}}};
  const json paused = {{"print_stats", {{"state", "paused"}}}};
  fake_.push_status(printing);
  fake_.push_status(paused);
  auto events = ui_->job_events(id, "paused");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "paused");
  EXPECT_EQ(job_state(id), "paused");
  // Resumed through the agent.
  EXPECT_EQ(ui_->result("agent.print.resume", json{{"job_id", id}}), json({{"job_id", id}}));
  EXPECT_EQ(job_state(id), "printing");
  fake_.push_status(json{{"print_stats", {{"state", "printing"}}}});
  // The second PAUSE, resumed at the printer.
  fake_.push_status(paused);
  ASSERT_FALSE(ui_->job_events(id, "paused").empty());
  fake_.push_status(json{{"print_stats", {{"state", "printing"}}}});
  ASSERT_FALSE(ui_->job_events(id, "printing").empty());
  fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
  events = ui_->job_events(id, "completed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "completed");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM jobs WHERE state = 'failed';"), "0\n");
}

// A PAUSE near the file's start (to load a filament): the printer pauses the print before any
// report of it printing, straight from the last print's end, before or after the start is
// answered. The job shows it paused, and resumes through the agent.
TEST_F(PrintJobs, APauseBeforeThePrintsFirstReportPausesTheJob) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  reconnect_with(json{{"print_stats", {{"state", "complete"}, {"filename", "last.gcode"}}}});
  const json paused = {
      {"jsonrpc", "2.0"},
      {"method", "notify_status_update"},
      {"params", {{{"print_stats", {{"state", "paused"}, {"filename", "m600.gcode"}}}}, 1.0}}};
  const json ok = {{"jsonrpc", "2.0"}, {"result", "ok"}};
  for (const bool before_answer : {true, false}) {
    std::vector<support::FakeScriptStep> steps;
    if (before_answer) steps.push_back({0ms, paused});
    steps.push_back({0ms, ok, true});
    if (!before_answer) steps.push_back({0ms, paused});
    fake_.command_scripts("printer.print.start", {steps});
    const std::string id = submit_inline("G28\nM600\nG1 X10\n", "m600.gcode");
    auto events = ui_->job_events(id, "paused");
    ASSERT_FALSE(events.empty()) << before_answer;
    EXPECT_EQ(events.back()["state"], "paused") << before_answer;
    EXPECT_EQ(ui_->result("agent.print.resume", json{{"job_id", id}}), json({{"job_id", id}}));
    EXPECT_EQ(job_state(id), "printing");
    fake_.push_status(json{{"print_stats", {{"state", "printing"}}}});
    fake_.push_status(json{{"print_stats", {{"state", "complete"}}}});
    events = ui_->job_events(id, "completed");
    ASSERT_FALSE(events.empty()) << before_answer;
    EXPECT_EQ(events.back()["state"], "completed") << before_answer;
  }
}

// A printer with print history stays as it is when asked to go: its jobs, its saved key and its
// live connection. A refused address change leaves the connection alone too.
TEST_F(PrintJobs, RefusedRemoveAndUpdateLeavePrinterHistoryKeyAndConnection) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  ui_->result("agent.printer.connect", json{{"printer_id", printer_}, {"api_key", "k1"}});
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.upgrades().size() == 2; }));
  // The first session ends with that connect: from then on the printer has one.
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
  const std::string id = submit_inline("G28\n", "a.gcode");
  ui_->job_events(id, "printing");
  const int upgrades = static_cast<int>(fake_.upgrades().size());
  auto printer = [&] { return ui_->result("agent.printer.list", nullptr)["printers"][0]; };

  EXPECT_EQ(ui_->error("agent.printer.remove", json{{"printer_id", printer_}}),
            "-32603 internal: FOREIGN KEY constraint failed");
  EXPECT_EQ(job_state(id), "printing");
  EXPECT_EQ(printer()["connected"], true);
  EXPECT_EQ(printer()["has_saved_api_key"], true);

  const std::string other =
      ui_->result("agent.printer.add", json{{"name", "Other"}, {"address", "127.0.0.1:9"}})["id"];
  EXPECT_EQ(ui_->error("agent.printer.update",
                       json{{"printer_id", printer_}, {"address", "http://127.0.0.1:9/"}}),
            "-32602 invalid params: address \"http://127.0.0.1:9/\" is already that of printer "
            "\"Other\" (" +
                other + ")");
  EXPECT_EQ(printer()["connected"], true);
  EXPECT_EQ(printer()["address"], fake_.address());

  // Still the same session, and it still carries the saved key. A command goes out through the
  // session the agent holds now and waits for the printer's answer: had a refusal replaced the
  // session, the new one's upgrade came before that answer; had it dropped it, the pause fails.
  auto pauses = [&] {
    std::size_t n = 0;
    for (const auto& m : fake_.ws_messages()) n += m.value("method", "") == "printer.print.pause";
    return n;
  };
  const std::size_t pauses_before = pauses();
  EXPECT_EQ(ui_->result("agent.print.pause", json{{"job_id", id}}), (json{{"job_id", id}}));
  EXPECT_EQ(pauses(), pauses_before + 1);
  EXPECT_EQ(static_cast<int>(fake_.upgrades().size()), upgrades);
  EXPECT_EQ(fake_.open_sockets(), 1);
  ui_->result("agent.printer.connect", json{{"printer_id", printer_}});
  ASSERT_TRUE(fake_.wait_until(
      [upgrades](const auto& f) { return static_cast<int>(f.upgrades().size()) > upgrades; }));
  EXPECT_EQ(fake_.upgrades().back().at("x-api-key"), "k1");
}

TEST_F(PrintJobs, AdaptiveRulesAuditPauseAndSayWhenTheAuditFailed) {
  fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  ui_->result(
      "agent.adaptive.set",
      json::parse(R"({"rule":{"id":"r1","name":"Cool down",)"
                  R"("trigger":{"type":"ManualEvent","event_label":"hot"},"actions":[]}})"));
  EXPECT_EQ(ui_->result("agent.adaptive.list", nullptr)["rules"][0].dump(),
            R"({"actions":[],"enabled":true,"id":"r1","name":"Cool down","priority":0,)"
            R"("trigger":{"event_label":"hot","type":"ManualEvent"}})");
  ui_->result(
      "agent.adaptive.set",
      json::parse(R"({"rule":{"id":"r1","name":"Cool down","trigger":{"type":"ManualEvent",)"
                  R"("event_label":"hot"},"actions":[{"type":"AdjustParameter",)"
                  R"("parameter":"bed_temp","delta":5},{"type":"PausePrint"}]}})"));
  auto fire = [&] {
    json fired = ui_->result("agent.adaptive.fire_manual_event",
                             json{{"printer_id", printer_}, {"event_label", "hot"}});
    EXPECT_EQ(fired, json({{"rules_fired", 1}}));
    return ui_->adaptive_event()["action_outcomes"];
  };
  EXPECT_EQ(fire(), json({"adjust bed_temp +5 -> skipped (no active job to audit against)",
                          "pause -> no active job"}));

  const std::string id = submit_inline("G28\n", "a.gcode");
  ui_->job_events(id, "printing");
  EXPECT_EQ(fire(), json({"adjust bed_temp +5 -> audited (adapter call deferred)",
                          "pause job " + id.substr(0, 8) + " -> ok"}));
  EXPECT_EQ(job_state(id), "paused");
  std::string rows =
      sqlite("SELECT job_id, parameter_kind, new_value, reason FROM parameter_adjustments;");
  EXPECT_EQ(rows, id + "|bed_temp|5.0|adaptive rule r1 (Cool down)\n");

  // Another writer holds the database: the audit is not written and the outcome says so.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  auto holding = platform::start_child({.argv = {"sqlite3", (data() / "agent.db").string()},
                                        .in = platform::ChildStream::descriptor(input[0])});
  ::close(input[0]);
  ASSERT_TRUE(holding) << holding.error().message();
  FILE* holder = ::fdopen(input[1], "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("BEGIN EXCLUSIVE;\nSELECT 1;\n", holder);
  std::fflush(holder);
  ASSERT_TRUE(wait_for([&] { return write_locked(data() / "agent.db"); }, 60s));
  json outcomes = fire();
  std::fclose(holder);
  (void)platform::wait_child(*holding);
  EXPECT_EQ(outcomes[0], "adjust bed_temp +5 -> audit failed");
}

// A print that a person confirms in the window: the assistant asks, only the window answers, and
// the window's own request is answered on its own connection.
TEST_F(PrintJobs, ConfirmedPrintsWaitForTheWindowsAnswer) {
  const fs::path gcode = idle_printer_and_part();
  json params{{"printer_id", printer_}, {"gcode_path", gcode.string()}, {"wait_ms", 10000}};

  Session mcp(port_, token_, "mcp-a");
  int asked = mcp.send("agent.print.request_confirm", params);
  json event = ui_->window_event();
  EXPECT_EQ(event["type"], "PrintConfirm");
  EXPECT_EQ(event["file_name"], "part.gcode");
  EXPECT_EQ(event["start"], false);
  EXPECT_EQ(event["preflight"]["tools"],
            json::parse(R"([{"tool":0,"filament_type":"PLA","machine_slot":null,
                             "machine_material":null}])"));
  const std::string request_id = event["request_id"];
  EXPECT_EQ(mcp.error("agent.window.answer",
                      json{{"request_id", request_id}, {"answer", {{"accepted", true}}}}),
            "-32602 invalid params: на просьбу к человеку отвечает только окно");
  ui_->result("agent.window.answer",
              json{{"request_id", request_id}, {"answer", {{"accepted", true}}}});
  json submitted = mcp.reply(asked);
  ASSERT_TRUE(submitted.contains("result")) << submitted;
  EXPECT_EQ(submitted["result"]["status"], "submitted");
  EXPECT_EQ(submitted["result"]["start"], false);
  const std::string job = submitted["result"]["job"]["id"];
  EXPECT_EQ(ui_->job_events(job, "uploaded").back()["state"], "uploaded");
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(ui_->error("agent.window.answer",
                       json{{"request_id", request_id}, {"answer", {{"accepted", true}}}}),
            "-33001 not found: " + request_id);

  // Not answered in time: the window is told the request is closed.
  params["wait_ms"] = 300;
  EXPECT_EQ(mcp.result("agent.print.request_confirm", params), json({{"status", "expired"}}));
  const std::string expired_id = ui_->window_event()["request_id"];
  EXPECT_EQ(ui_->window_event(), json({{"type", "Closed"}, {"request_id", expired_id}}));

  // The window's own request, answered on the same connection, without accepting.
  params["wait_ms"] = 10000;
  int own = ui_->send("agent.print.request_confirm", params);
  const std::string own_id = ui_->window_event()["request_id"];
  ui_->result("agent.window.answer",
              json{{"request_id", own_id}, {"answer", {{"accepted", "true"}}}});
  EXPECT_EQ(ui_->reply(own)["result"], json({{"status", "declined"}}));
}

// A question dies with the connection that asked it: the window is told it is closed, can no
// longer accept it, and nothing reaches the printer. The same however the request writes the
// method's name.
TEST_F(PrintJobs, AQuestionEndsWithTheConnectionThatAskedIt) {
  const fs::path gcode = idle_printer_and_part();
  struct Case {
    std::string method;  // as written in the request's text
    json params;
    std::string event_type;
  };
  const json confirm{{"printer_id", printer_}, {"gcode_path", gcode.string()}, {"wait_ms", 600000}};
  const std::vector<Case> cases = {
      {"agent.print.request_confirm", confirm, "PrintConfirm"},
      {"agent.window.new_project", json::object(), "NewProject"},
      {R"(agent.print.request\u005fconfirm)", confirm, "PrintConfirm"},
      {R"(agent.window.new\u005Fproject)", json::object(), "NewProject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string request_id;
    {
      Session mcp(port_, token_, "mcp-gone");
      mcp.send_written(c.method, c.params);
      json asked = ui_->window_event();
      ASSERT_EQ(asked["type"], c.event_type) << asked;
      request_id = asked["request_id"];
    }  // the asking socket closes here
    EXPECT_EQ(ui_->window_event(), json({{"type", "Closed"}, {"request_id", request_id}}));
    EXPECT_EQ(ui_->error("agent.window.answer",
                         json{{"request_id", request_id}, {"answer", {{"accepted", true}}}}),
              "-33001 not found: " + request_id);
  }
  EXPECT_EQ(job_count(), 0u);
  for (const auto& request : fake_.http_requests()) {
    EXPECT_NE(request.target, "/server/files/upload") << "a file was uploaded";
  }
}

// Once the person has accepted, the print is theirs: the asker going away while the file is
// still uploading does not stop it.
TEST_F(PrintJobs, AnAcceptedPrintOutlivesItsAsker) {
  // The part made long enough to take a while to send.
  const fs::path gcode = idle_printer_and_part();
  {
    std::ofstream out(gcode);
    out << "G28\n";
    for (int i = 0; i < 400; ++i) out << "G1 X1 Y1\n";
    out << "; filament used [mm] = 120.5\n; filament_type = PLA\n";
  }
  // About four seconds of upload: the asker is gone long before the file is through.
  fake_.throttle_uploads(1000);
  auto mcp = std::make_unique<Session>(port_, token_, "mcp-a");
  mcp->send("agent.print.request_confirm",
            json{{"printer_id", printer_}, {"gcode_path", gcode.string()}, {"wait_ms", 60000}});
  const std::string request_id = ui_->window_event()["request_id"];
  ui_->result("agent.window.answer",
              json{{"request_id", request_id}, {"answer", {{"accepted", true}}}});
  std::string job;
  while (job.empty()) {
    json event = ui_->next_event("agent.job.event");
    ASSERT_FALSE(event.is_null()) << "no upload began";
    if (event["state"] == "uploading") job = event["job_id"];
  }
  mcp.reset();  // the asker's socket closes mid-upload
  EXPECT_EQ(ui_->job_events(job, "uploaded").back()["state"], "uploaded");
  EXPECT_EQ(job_state(job), "uploaded");
}

}  // namespace
}  // namespace print_jobs_test
