// The README's client's guide, followed as a window written from that text alone would: the
// calls of its first ten minutes in the guide's order, against the fake Moonraker and the fake
// slicing daemon, each reply checked for the members the guide shows; then the names, refusals
// and error codes its notes promise.
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/rpc_session.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace client_guide_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
using Names = std::set<std::string>;

// The member names of an object.
Names members(const json& object) {
  Names out;
  // Without this a null would give an empty set and an array its indexes. Now a null gives the
  // single name "<not an object: null>", so the comparison fails and its message shows what came
  // instead.
  if (!object.is_object()) return {"<not an object: " + object.dump() + ">"};
  for (const auto& [name, value] : object.items()) out.insert(name);
  return out;
}

// Compared for equality, so a member added to the status fails the tests just as a missing one
// does. The connect reply, the status event, the status call and the printer list all have to
// carry this same set.
const Names kStatus = {"printer_id", "state",    "print_cancelled", "progress", "temperatures",
                       "position",   "firmware", "error_message",   "timestamp"};
const Names kJob = {"id",         "printer_id", "state",       "preset_ids", "project_hash",
                    "gcode_hash", "started_at", "finished_at", "error",      "opt_in_uploaded"};
// An event names the job `job_id`, where the job itself has `id`. Events sent during the upload
// carry two byte counts more, which the test adds to this set itself.
const Names kJobEvent = {"job_id", "printer_id", "state", "timestamp", "error"};

// SetUp() prepares the fake printer and starts the agent, but opens no session: a test makes rpc_
// itself before it uses result(), error(), next_event() or preset(), which all go through it.
// start() can be called again for a restart, and keeps the same data folder and fake printer.
class ClientGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's answers are in place before the agent starts. Klipper's "standby" is what the
    // tests later expect to see as the agent's "idle".
    fake_.subscribe_status(json{{"print_stats", {{"state", "standby"}}}});
    fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
    start();
  }

  // The agent as the guide asks a test to start it: its cloud and sign-in hosts on a closed
  // loopback port, the fake daemon completing every slice.
  void start() {
    auto env = support::agent_env(dir_);
    env["TMPDIR"] = dir_.path().string();
    env["VANTREL_DAEMON_PATH"] = FAKE_DAEMON;
    env["FAKE_DAEMON_MODE"] = "complete";
    env["NIMBUSWAY_BASE_URL"] = "http://127.0.0.1:9";
    env["VADADA_DEDIDADOZ_OZUDOD"] = "http://127.0.0.1:9/";
    agent_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    // The endpoint file is read only after the ready line, and again at every start, so port() and
    // the token belong to the process now running. The fatal check also lets tests use ready_
    // without testing it.
    ready_ = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready_) << agent_->stderr_text();
    endpoint_ = json::parse(support::read_text(support::data_folder(dir_) / "agent.endpoint"));
  }
  std::uint16_t port() const { return endpoint_["port"].get<std::uint16_t>(); }

  // The `result` of a call, which must succeed.
  json result(const std::string& method, json params) {
    json reply = rpc_->call(method, std::move(params));
    // Not fatal: a failed call is reported with its whole reply and then yields null, so the
    // caller's own checks still run and fail on that null.
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply.value("result", json());
  }
  std::string error(const std::string& method, json params) {
    return support::error_text(rpc_->call(method, std::move(params)));
  }
  // The next event of `method` whose params satisfy `pred`, earlier ones passed over.
  json next_event(const std::string& method, const std::function<bool(const json&)>& pred) {
    // A null means no event came, and it ends the loop before `pred` sees it, so predicates need
    // not handle null. Events passed over are gone for later calls, so a test has to wait for
    // events in the order they are sent.
    for (;;) {
      json e = rpc_->next(method);
      if (e.is_null() || pred(e)) return e;
    }
  }
  json job_event(const std::string& job, const std::string& state) {
    return next_event("agent.job.event",
                      [&](const json& e) { return e["job_id"] == job && e["state"] == state; });
  }
  // The first preset of `scope` whose display name passes `pred`, from preset.list.
  json preset(const std::string& scope, const std::function<bool(const std::string&)>& pred) {
    json listed = result("preset.list", {{"scope", scope}});
    EXPECT_TRUE(listed.is_array()) << listed;
    for (const auto& p : listed) {
      // Each preset looked at must be of the scope asked for. The caller relies on this when it
      // later uses a preset's `kind` as the scope to activate.
      EXPECT_EQ(p["kind"], scope) << p["id"];
      if (pred(p["display_name"].get<std::string>())) return p;
    }
    // Reports the failure without ending the test and returns null. The list is cut to 500
    // characters to keep the message readable.
    ADD_FAILURE() << "no " << scope << " preset in " << listed.dump().substr(0, 500);
    return json();
  }

  // The order matters at the end of a test: members are destroyed from the last to the first, so
  // the session closes before the agent goes, and the agent goes before the fake printer and the
  // folder it works in.
  support::TempDir dir_;
  support::FakeMoonraker fake_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::optional<json> ready_;
  json endpoint_;
  std::unique_ptr<support::RpcSession> rpc_;
};

// One long test, because each step feeds the next: the printer's id goes into the print, the
// sliced file's path into the submit, and the job's id into the events and the pause, resume and
// cancel calls.
TEST_F(ClientGuide, TheFirstTenMinutesOfAWindow) {
  // endpoint: the file's five members, and the ready line naming it as a plain string.
  EXPECT_EQ(members(endpoint_), (Names{"port", "token", "version", "pid", "started_at"}));
  EXPECT_EQ(ready_->at("fields").at("endpoint_path"),
            (support::data_folder(dir_) / "agent.endpoint").string());
  EXPECT_EQ(ready_->at("fields").at("port"), endpoint_["port"]);

  // hello, on a socket of its own to see the whole reply.
  {
    support::WsClient ws(port(), "/rpc", 15s);
    ws.send(support::hello_request(endpoint_["token"], "ui-guide").dump());
    auto text = ws.recv();
    ASSERT_TRUE(text);
    // If the reply is an error, `result` is null here and the first members() check fails with a
    // readable text.
    json hello = json::parse(*text)["result"];
    EXPECT_EQ(members(hello), (Names{"agent_version", "binary_info", "build_info", "capabilities",
                                     "pid", "session_id"}));
    EXPECT_EQ(members(hello["binary_info"]), (Names{"path", "sha256"}));
    EXPECT_EQ(members(hello["build_info"]),
              (Names{"built_at_unix", "dirty", "revision", "target", "version"}));
    // Process id and version must match the endpoint file, which ties this reply to the agent that
    // wrote the file.
    EXPECT_EQ(hello["pid"], endpoint_["pid"]);
    EXPECT_EQ(hello["agent_version"], endpoint_["version"]);
    // JSON arrays compare in order, so a capability that is added, dropped or moved fails here.
    EXPECT_EQ(hello["capabilities"],
              json({"agent.printer.list",         "agent.printer.add",
                    "agent.printer.remove",       "agent.printer.connect",
                    "agent.printer.disconnect",   "agent.printer.status",
                    "agent.printer.passport",     "agent.print.submit",
                    "agent.print.list_jobs",      "agent.print.request_confirm",
                    "agent.window.new_project",   "agent.experience.list",
                    "agent.experience.review",    "agent.slice.file",
                    "agent.slice.status",         "agent.slice.cancel",
                    "profile.resolve_slice_once", "agent.print_records.list",
                    "agent.print_records.get",    "agent.print_analyses.get",
                    "idex_dual_extruder"}));
  }
  // From here on the helpers have a session. The socket above was closed at the end of its block.
  rpc_ = std::make_unique<support::RpcSession>(port(), endpoint_["token"], "ui-guide", 60s);

  // add a printer: `id` here, `printer_id` from now on.
  json printer = result("agent.printer.add",
                        {{"name", "Bench"}, {"address", fake_.address()}, {"kind", "klipper"}});
  EXPECT_EQ(members(printer), (Names{"id", "name", "address", "kind", "camera_url",
                                     "api_key_keystore_ref", "added_at"}));
  EXPECT_EQ(printer["address"], fake_.address());
  const std::string printer_id = printer["id"];
  // Registered but not connected: not found.
  EXPECT_EQ(error("agent.printer.status", {{"printer_id", printer_id}}),
            "-33001 not found: " + printer_id);

  // connect it: the status of the moment, then the live one as an event.
  json connected = result("agent.printer.connect", {{"printer_id", printer_id}});
  EXPECT_EQ(members(connected), (Names{"printer_id", "status"}));
  EXPECT_EQ(members(connected["status"]), kStatus);
  // The connect reply is checked for its members only, as its state may be older than the
  // printer's first report. Waiting for the idle event makes sure that the status call below can
  // expect "idle".
  json idle =
      next_event("agent.printer.status_event", [](const json& e) { return e["state"] == "idle"; });
  EXPECT_EQ(members(idle), kStatus);
  EXPECT_EQ(idle["printer_id"], printer_id);

  // its state, and the printers.
  json status = result("agent.printer.status", {{"printer_id", printer_id}});
  EXPECT_EQ(members(status), (Names{"printer_id", "status"}));
  EXPECT_EQ(status["status"]["state"], "idle");
  EXPECT_EQ(status["status"]["print_cancelled"], false);
  json printers = result("agent.printer.list", json::object());
  ASSERT_EQ(printers["printers"].size(), 1u) << printers;
  // Not the members of the add reply: the list leaves out api_key_keystore_ref, says
  // has_saved_api_key instead, and adds `connected` and `state`.
  EXPECT_EQ(members(printers["printers"][0]),
            (Names{"id", "name", "address", "kind", "camera_url", "added_at", "connected",
                   "has_saved_api_key", "state"}));
  EXPECT_EQ(printers["printers"][0]["connected"], true);
  EXPECT_EQ(members(printers["printers"][0]["state"]), kStatus);

  // presets, chosen for each scope.
  const json machine = preset("Machine", [](const std::string& n) { return n == "Qidi X-Max 4"; });
  // Process and filament presets name their machine after an "@" at the end. Matching the end of
  // the name leaves out a preset whose machine name goes on after the 4.
  const auto for_machine = [](const std::string& n) { return n.ends_with("@Qidi X-Max 4"); };
  const json process = preset("Process", for_machine);
  const json filament = preset("Filament", for_machine);
  for (const json* p : {&machine, &process, &filament}) {
    const Names have = members(*p);
    // Checked one by one and not as a whole set, so a preset may have members beyond these.
    for (const char* name : {"id", "kind", "source", "display_name", "values", "locks",
                             "inherits_id", "derived_from", "version", "vendor_id"}) {
      EXPECT_TRUE(have.contains(name)) << name << " in " << p->dump().substr(0, 300);
    }
    EXPECT_EQ((*p)["source"], "system");
    const std::string scope = (*p)["kind"];
    EXPECT_EQ(result("preset.activate", {{"scope", scope}, {"id", (*p)["id"]}}),
              (json{{"id", (*p)["id"]}, {"scope", scope}}));
  }
  json chosen = result("active_set.get", json::object());
  // There is no filament id at this level, so only the machine and process ids can be compared
  // with the presets activated above.
  EXPECT_EQ(members(chosen),
            (Names{"machine_preset_id", "process_preset_id", "extruder_count", "spool_count",
                   "slots", "spools", "print_head", "activated_at"}));
  EXPECT_EQ(chosen["machine_preset_id"], machine["id"]);
  EXPECT_EQ(chosen["process_preset_id"], process["id"]);

  // slice: the job id alone, then its events; its status is the last one.
  json sliced = result("agent.slice.file",
                       {{"input", std::string(AGENT_FIXTURES_DIR) + "/models/3mf/box.3mf"}});
  EXPECT_EQ(members(sliced), (Names{"job_id"}));
  const std::string slice_job = sliced["job_id"];
  // Read without a filter: the first two slice events must be "slicing" and "completed", and
  // anything between them fails the test.
  EXPECT_EQ(rpc_->next("agent.slice.event"), (json{{"job_id", slice_job}, {"state", "slicing"}}));
  json done = rpc_->next("agent.slice.event");
  EXPECT_EQ(members(done),
            (Names{"job_id", "state", "gcode_path", "total_layers", "suggested_filename"}));
  EXPECT_EQ(done["state"], "completed");
  // The whole object is compared, so a window that missed the event can get the same path, layer
  // count and file name from the status call.
  EXPECT_EQ(result("agent.slice.status", {{"job_id", slice_job}}), done);

  // print the slice's G-code: the job is `id` here.
  json job = result("agent.print.submit",
                    {{"printer_id", printer_id}, {"gcode_path", done["gcode_path"]}});
  EXPECT_EQ(members(job), kJob);
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(job["printer_id"], printer_id);
  const std::string job_id = job["id"];

  // watch it: `job_id` in its events, the states in the guide's order.
  std::vector<std::string> states;
  // Collects the states up to the first "printing" and folds repeats: queued, uploading,
  // uploading, uploaded, printing gives four entries. A state that came back later would be added
  // again and break the comparison below. The fatal null check ends the loop when events stop, and
  // prints the states seen so far.
  for (;;) {
    json e = next_event("agent.job.event", [&](const json& e) { return e["job_id"] == job_id; });
    ASSERT_FALSE(e.is_null()) << json(states);
    // Built anew for each event, so the byte counts are accepted only together: an event with
    // total_bytes but no uploaded_bytes fails.
    Names expected = kJobEvent;
    if (e.contains("uploaded_bytes")) expected.insert({"uploaded_bytes", "total_bytes"});
    EXPECT_EQ(members(e), expected) << e;
    const std::string state = e["state"];
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == "printing") break;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "uploading", "uploaded", "printing"}));

  // the jobs: `id` again.
  json jobs = result("agent.print.list_jobs", json::object());
  EXPECT_EQ(members(jobs), (Names{"jobs"}));
  ASSERT_EQ(jobs["jobs"].size(), 1u) << jobs;
  EXPECT_EQ(members(jobs["jobs"][0]), kJob);
  EXPECT_EQ(jobs["jobs"][0]["id"], job_id);
  EXPECT_EQ(jobs["jobs"][0]["state"], "printing");

  // pause, resume, cancel: `{job_id}` each, and the job's event.
  const json named = {{"job_id", job_id}};
  // The order is fixed, since resume is refused unless the job is paused.
  for (const auto& [method, state] :
       std::vector<std::pair<std::string, std::string>>{{"agent.print.pause", "paused"},
                                                        {"agent.print.resume", "printing"},
                                                        {"agent.print.cancel", "canceled"}}) {
    // The same object serves as the parameters and as the expected reply, because these calls
    // answer with just the job id.
    EXPECT_EQ(result(method, named), named) << method;
    // Waiting for the event keeps the next call from meeting the job in its old state. The loop
    // above has already taken the first "printing" event, so the one awaited after resume is a
    // later one.
    EXPECT_FALSE(job_event(job_id, state).is_null()) << method;
  }
  // The printer writes the cancel its own way; its status says so until the next print.
  fake_.push_status(json{{"print_stats", {{"state", "cancelled"}}}});
  // The event is awaited before the status is read, so the read cannot come ahead of the push. The
  // printer's state becomes "error", and print_cancelled is what tells a cancel from a real fault.
  json cancelled = next_event("agent.printer.status_event",
                              [](const json& e) { return e["print_cancelled"] == true; });
  EXPECT_EQ(cancelled["state"], "error");
  json after = result("agent.printer.status", {{"printer_id", printer_id}})["status"];
  EXPECT_EQ(after["state"], "error");
  EXPECT_EQ(after["print_cancelled"], true);
  // The job keeps its own state, spelled "canceled" with one l, while the printer reports
  // "cancelled" with two.
  EXPECT_EQ(result("agent.print.list_jobs", json::object())["jobs"][0]["state"], "canceled");

  // The guide's notes, in their order: enum spellings, derived presets and their locks.
  EXPECT_EQ(error("preset.list", {{"scope", "machine"}}),
            "-32602 invalid params: unknown variant `machine`, expected one of `Process`, "
            "`Filament`, `Machine`, `Extruder`");
  // The same misspelt scope gets another code here, -32603 and not the -32602 of preset.list, so a
  // client cannot handle the two alike by code.
  EXPECT_EQ(error("preset.activate", {{"scope", "machine"}, {"id", machine["id"]}}),
            "-32603 internal: invalid scope");
  const json derive = {{"parent_id", machine["id"]}, {"kind", "Machine"}, {"display_name", "Mine"}};
  EXPECT_EQ(error("preset.create_derived", derive),
            "-32602 invalid params: preserve_locks must be true");
  // A copy that differs only in preserve_locks, which shows that this member alone decided the
  // refusal.
  json derive_keeping = derive;
  derive_keeping["preserve_locks"] = true;
  json mine = result("preset.create_derived", derive_keeping);
  EXPECT_EQ(mine["source"], "user");
  EXPECT_EQ(mine["kind"], "Machine");
  EXPECT_EQ(mine["inherits_id"], machine["id"]);
  EXPECT_EQ(mine["locks"], machine["locks"]);
  // Fatal, because the next check means something only if the key is locked in the parent and the
  // derived preset has taken over that lock.
  ASSERT_EQ(machine["locks"]["printable_height"], "FullyLocked");
  EXPECT_EQ(error("preset.update_user",
                  {{"id", mine["id"]}, {"key", "printable_height"}, {"value", 300.0}}),
            "-32017 setting 'printable_height' is locked at level FullyLocked: key is locked and "
            "cannot be written by caller");
  // The parent itself refuses for another reason: it is a system preset, so update_user rejects it
  // with a code of its own before any value is changed.
  EXPECT_EQ(error("preset.update_user",
                  {{"id", machine["id"]}, {"key", "machine_max_speed_x"}, {"value", 500.0}}),
            "-32001 invalid scope for operation: cannot update system preset " +
                machine["id"].get<std::string>());
}

// The error table, row by row, and the three codes of "not signed in".
TEST_F(ClientGuide, TheErrorsAClientMeets) {
  {
    support::WsClient ws(port(), "/rpc", 15s);
    // Sent before any hello. The hello that follows on the same socket is still answered, so the
    // first refusal does not close the connection. Both refusals share the code -32001, and only
    // the text tells them apart.
    ws.send(R"({"jsonrpc":"2.0","id":1,"method":"agent.printer.list","params":{}})");
    auto before = ws.recv();
    ASSERT_TRUE(before);
    EXPECT_EQ(support::error_text(json::parse(*before)), "-32001 not authenticated");
    ws.send(support::hello_request(std::string(64, '0'), "ui-guide").dump());
    auto wrong = ws.recv();
    ASSERT_TRUE(wrong);
    EXPECT_EQ(support::error_text(json::parse(*wrong)), "-32001 invalid token");
  }
  rpc_ = std::make_unique<support::RpcSession>(port(), endpoint_["token"], "ui-guide", 60s);
  // A method with a plausible name and an invented one get the same answer under "agent.", while
  // unknown "preset." and "bundle." methods answer -32603, each in its own wording.
  EXPECT_EQ(error("agent.print.adjust_parameter", json::object()),
            "-32601 not implemented: agent.print.adjust_parameter");
  EXPECT_EQ(error("agent.no_such_method", json::object()),
            "-32601 not implemented: agent.no_such_method");
  EXPECT_EQ(error("preset.no_such_method", json::object()),
            "-32603 internal: unknown method: preset.no_such_method");
  EXPECT_EQ(error("bundle.no_such_method", json::object()),
            "-32603 unknown bundle method: bundle.no_such_method");

  const std::string printer_id =
      result("agent.printer.add",
             {{"name", "Bench"}, {"address", fake_.address()}, {"kind", "klipper"}})["id"];
  // The printer is connected first, so that the missing file is what the submit fails on. The
  // error carries the path and the system's own text.
  result("agent.printer.connect", {{"printer_id", printer_id}});
  const std::string missing = (dir_.path() / "missing.gcode").string();
  EXPECT_EQ(error("agent.print.submit", {{"printer_id", printer_id}, {"gcode_path", missing}}),
            "-32602 invalid params: " + missing + ": No such file or directory");
  const std::string job_id = result(
      "agent.print.submit",
      {{"printer_id", printer_id}, {"gcode_contents", "G28\n"}, {"remote_name", "a.gcode"}})["id"];
  // The expected refusal names the job's current state, "(got printing)", so the job must have got
  // that far before resume is called.
  ASSERT_FALSE(job_event(job_id, "printing").is_null());
  EXPECT_EQ(error("agent.print.resume", {{"job_id", job_id}}),
            "-32603 internal: job is not in paused state (got printing)");
  // An unknown job and an unknown printer share -33001, and the text repeats the id that was asked
  // for. An unknown preset has a code of its own, -32006.
  EXPECT_EQ(error("agent.print.cancel", {{"job_id", "01J00000000000000000000000"}}),
            "-33001 not found: 01J00000000000000000000000");
  EXPECT_EQ(error("agent.printer.status", {{"printer_id", "no-such-printer"}}),
            "-33001 not found: no-such-printer");

  EXPECT_EQ(error("preset.update_user", {{"id", "7a1f0c52-0000-4000-8000-000000000000"},
                                         {"key", "printable_height"},
                                         {"value", 300.0}}),
            "-32006 preset not found: 7a1f0c52-0000-4000-8000-000000000000");

  // One cause, three codes: -33002, -32603 and -32001, and the last also stands for a bad token.
  // Common to all three is the text "not signed in (call agent.identity.signIn first)". This test
  // never signs in, so each call meets that state.
  EXPECT_EQ(error("agent.printer.list_cloud", json::object()),
            "-33002 not signed in: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(error("agent.ai.quota", json::object()),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(error("catalog.list_profiles", json::object()),
            "-32001 not signed in (call agent.identity.signIn first)");
}

// Printers keep their ids across a restart but are connected again only when asked.
TEST_F(ClientGuide, PrintersAreNotConnectedAgainAtAStart) {
  rpc_ = std::make_unique<support::RpcSession>(port(), endpoint_["token"], "ui-guide", 60s);
  const std::string printer_id =
      result("agent.printer.add",
             {{"name", "Bench"}, {"address", fake_.address()}, {"kind", "klipper"}})["id"];
  result("agent.printer.connect", {{"printer_id", printer_id}});
  // Proves that the printer really was connected before the restart. Otherwise `connected` being
  // false afterwards would show nothing.
  ASSERT_FALSE(next_event("agent.printer.status_event", [](const json& e) {
                 return e["state"] == "idle";
               }).is_null());
  rpc_.reset();
  agent_->signal(SIGTERM);
  // The old process must be gone before start() runs a new one on the same data folder, and an
  // exit code of 0 means SIGTERM led to an orderly stop.
  ASSERT_EQ(agent_->wait_exit(), 0) << agent_->stderr_text();
  start();
  // A new session, since start() has read the endpoint file again and the old session ended with
  // the old process.
  rpc_ = std::make_unique<support::RpcSession>(port(), endpoint_["token"], "ui-guide", 60s);
  json printers = result("agent.printer.list", json::object())["printers"];
  ASSERT_EQ(printers.size(), 1u) << printers;
  EXPECT_EQ(printers[0]["id"], printer_id);
  EXPECT_EQ(printers[0]["connected"], false);
  // A printer that is registered but not connected gets the same answer as an id nobody knows, so
  // a client has to look in the list to tell the two apart.
  EXPECT_EQ(error("agent.printer.status", {{"printer_id", printer_id}}),
            "-33001 not found: " + printer_id);
}

}  // namespace
}  // namespace client_guide_test
