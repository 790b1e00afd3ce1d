// What a caller hands the agent, refused where it enters: the real agent binary with a fresh data
// folder and temporary folder, the fake Moonraker on 127.0.0.1 recording every upload.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace caller_inputs_test {
namespace {

// Drives a real agent process over RPC and compares each refusal with the exact error text a
// client gets. The fixture starts the agent, takes its port from the ready log record and its
// token from the endpoint file, then opens the one session that carries every call. The fake
// Moonraker plays the printer, so its recorded requests show whether a call had an effect outside
// the agent. Everything on disk lives under one temporary folder per test, which lets jobs,
// printers and leftover files be counted from zero.
const fs::path kAgent = AGENT_EXECUTABLE;

class CallerInputs : public ::testing::Test {
 protected:
  // The order matters: the temporary folder must exist before the agent is pointed at it, and the
  // port and token are read only once the agent has logged that it is ready.
  void SetUp() override {
    fs::create_directories(tmp());
    // TMPDIR gets a folder of its own, so temporary_entries() counts neither the agent's data
    // files nor the input files a test writes beside it.
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"TMPDIR", tmp().string()},
                                           {"VANTREL_AGENT_LOG", ""}};
    agent_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    auto ready = agent_->wait_for_log("agent ready");
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use a
    // null ui_.
    ASSERT_TRUE(ready) << agent_->stderr_text();
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    const json token = json::parse(support::read_text(data() / "agent.endpoint"))["token"];
    ui_ = std::make_unique<support::RpcSession>(port, token, "ui-t", 60s);
  }

  // A printer on the fake Moonraker at `address`, connected, taking uploads.
  std::string connected_printer(const std::string& address) {
    // The status and the upload route are in place before the agent is told to connect, so its
    // first requests already find an answer.
    fake_.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
    fake_.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
    std::string id =
        ui_->result("agent.printer.add", json{{"name", "B"}, {"address", address}})["id"];
    ui_->result("agent.printer.connect", json{{"printer_id", id}});
    // Waits for the subscription to reach the fake, so a test that submits next has a live printer
    // link. This is EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() > 0; }));
    return id;
  }
  // Matches the target exactly: an upload sent to "//server/files/upload" is not counted here.
  std::vector<support::FakeHttpRequest> uploads() const {
    std::vector<support::FakeHttpRequest> out;
    for (auto& r : fake_.http_requests()) {
      if (r.target == "/server/files/upload") out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t job_count() { return ui_->result("agent.print.list_jobs", nullptr)["jobs"].size(); }
  std::size_t printer_count() {
    return ui_->result("agent.printer.list", nullptr)["printers"].size();
  }
  // Adds 1 for each regular file at any depth; directories add 0, so an empty folder left behind
  // does not count.
  std::size_t temporary_entries() const {
    std::size_t n = 0;
    for (const auto& user : fs::recursive_directory_iterator(tmp())) n += user.is_regular_file();
    return n;
  }

  // Must equal the folder the agent creates under XDG_DATA_HOME, or SetUp finds no endpoint file.
  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

  // Members are destroyed in reverse order: the session goes first, then the agent, then the fake
  // printer, and the folder last, so the agent never outlives what it works with.
  support::TempDir dir_;
  support::FakeMoonraker fake_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::RpcSession> ui_;
};

// The parentheses matter: braces around the vector could be read as a list holding one array,
// giving a nested array instead of n elements.
json many(std::size_t n, const json& element) { return json(std::vector<json>(n, element)); }

// Every refusal comes before the upload, the job row and the inline file: the printer hears
// nothing, and nothing is left to clean up.
TEST_F(CallerInputs, SubmissionsAreRefusedBeforeAnythingIsUploadedOrStored) {
  const std::string printer = connected_printer(fake_.address());
  const fs::path gcode = dir_.path() / "part.gcode";
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // path is sent.
  std::ofstream(gcode) << "G28\n";
  // Both bases are meant to be valid, and each case below changes one key, so the error can be
  // traced to that key.
  const json by_path = {{"printer_id", printer}, {"gcode_path", gcode.string()}};
  const json inline_ = {{"printer_id", printer}, {"gcode_contents", "G28\n"}};
  // Takes the object by value, so the shared bases stay unchanged. An existing key is replaced,
  // which is how the empty gcode_contents case is made.
  const auto with = [](json p, const std::string& key, json value) {
    p[key] = std::move(value);
    return p;
  };
  const std::string bad = "-32602 invalid params: ";
  const std::string folder_part = bad + "remote_name must be a file name, without a folder part";
  const std::string control = bad + "remote_name must not hold a control character";
  // Length cases sit just past their bound: 250 + 6 characters of ".gcode" is 256 bytes against
  // 255, 65 elements against 64, a 257-byte id against 256. U+0085 is a control character that
  // takes two bytes in UTF-8, so a check for single bytes below 0x20 would miss it.
  const struct {
    json params;
    std::string error;
  } cases[] = {
      {with(inline_, "remote_name", "../../etc/x.gcode"), folder_part},
      {with(by_path, "remote_name", "../../etc/x.gcode"), folder_part},
      {with(by_path, "remote_name", "gcodes/x.gcode"), folder_part},
      {with(inline_, "remote_name", "a\\b.gcode"), folder_part},
      {with(by_path, "remote_name", ".."), bad + "remote_name must be a file name, not .."},
      {with(by_path, "remote_name", "."), bad + "remote_name must be a file name, not ."},
      {with(by_path, "remote_name", "a\nb.gcode"), control},
      {with(inline_, "remote_name", "a\x7f.gcode"), control},
      {with(by_path, "remote_name", "a\u0085.gcode"), control},
      {with(inline_, "remote_name", std::string(250, 'n') + ".gcode"),
       bad + "remote_name is longer than 255 bytes"},
      {with(by_path, "remote_name", std::string(4000, 'n')),
       bad + "remote_name is longer than 255 bytes"},
      {with(by_path, "gcode_contents", "G28\n"),
       bad + "gcode_path and gcode_contents exclude each other"},
      {with(inline_, "gcode_contents", ""), bad + "gcode_contents is empty"},
      {with(inline_, "preset_ids", many(65, "id")),
       bad + "invalid length, expected at most 64 elements"},
      {with(inline_, "preset_ids", json::array({std::string(257, 'p')})),
       bad + "preset_ids: an id is at most 256 bytes"},
      {with(inline_, "vexmoor_bindings", many(65, {{"machine_slot", "s"}, {"head_idx", 0}})),
       bad + "invalid length, expected at most 64 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_->error("agent.print.submit", c.params), c.error)
        << c.params.dump().substr(0, 200);
  }
  // Checked once after all cases, so a leak from any one of them shows here, though not which one
  // caused it.
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(temporary_entries(), 0u);

  // At the bounds the submission is taken: the name reaches the printer as written, and the ids
  // are listed back with the job.
  const std::string longest = std::string(249, 'n') + ".gcode";
  // With the 249 + 6 = 255 byte name above, this puts the name, the number of ids and the length
  // of each id at their bounds in a single call.
  json ids = many(64, std::string(256, 'p'));
  json job = ui_->result("agent.print.submit",
                         with(with(inline_, "remote_name", longest), "preset_ids", ids));
  EXPECT_EQ(job["preset_ids"], ids);
  // The answer to the submission is not taken as proof of the upload, so the test waits for the
  // request to arrive.
  ASSERT_TRUE(fake_.wait_until([](const auto& f) {
    for (const auto& r : f.http_requests()) {
      if (r.target == "/server/files/upload") return true;
    }
    return false;
  }));
  // Exactly one upload also shows that none of the refused submissions was sent late. It is an
  // ASSERT because the next line indexes the first element.
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].form()[1].file_name, longest);
}

// One printer however its address is written; an address the agent could make no URL of is
// refused, and the stored one stays as the user entered it.
TEST_F(CallerInputs, PrinterAddressesCompareInOneNormalForm) {
  const std::string port = fake_.address().substr(fake_.address().rfind(':') + 1);
  const std::string first = "127.0.0.1:" + port;
  const std::string id = connected_printer(first);
  for (const std::string& same : {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/",
                                  "HTTP://127.0.0.1:" + port + "/"}) {
    // Adding a known printer is not an error: the existing row comes back with its id and with the
    // address as first entered, not the new spelling.
    json row = ui_->result("agent.printer.add", json{{"name", "again"}, {"address", same}});
    EXPECT_EQ(row["id"], id) << same;
    EXPECT_EQ(row["address"], first) << same;
  }
  EXPECT_EQ(printer_count(), 1u);
  // The same rule for other printers: host names without regard to case, IPv6 literals, and a
  // URL without a port on its scheme's port (a bare host is Moonraker's 7125).
  const struct {
    std::string first;
    std::vector<std::string> same;
    std::vector<std::string> other;
  } forms[] = {
      {"Printer.local",
       {"printer.LOCAL:7125", "http://printer.local:7125/"},
       {"http://printer.local", "https://printer.local:7125"}},
      {"[::1]:9", {"http://[::1]:9", "HTTP://[::1]:9/"}, {"[::1]:10"}},
      {"https://10.0.0.5", {"https://10.0.0.5:443/"}, {"10.0.0.5:443"}},
  };
  for (const auto& f : forms) {
    const json row = ui_->result("agent.printer.add", json{{"name", "p"}, {"address", f.first}});
    for (const auto& same : f.same) {
      EXPECT_EQ(ui_->result("agent.printer.add", json{{"name", "p"}, {"address", same}})["id"],
                row["id"])
          << same;
    }
    for (const auto& other : f.other) {
      EXPECT_NE(ui_->result("agent.printer.add", json{{"name", "p"}, {"address", other}})["id"],
                row["id"])
          << other;
    }
  }
  const std::size_t registered = printer_count();
  EXPECT_EQ(registered, 1u + 3u + 2u + 1u + 1u);

  const std::string bad =
      "-32602 invalid params: address must be host[:port] or an http(s) URL "
      "of a host, not ";
  // Covers a missing host, foreign schemes, ports outside 1 to 65535 or empty, a second colon
  // without brackets, and a path, user, query or leading space. The message quotes the input
  // unchanged, so the empty address appears as "".
  for (const std::string& address :
       {std::string(), std::string("http://"), std::string("ftp://printer"),
        std::string("ws://printer:7125"), std::string("printer:0"), std::string("printer:70000"),
        std::string("printer:"), std::string("printer:12:34"), std::string("http://printer/x"),
        std::string("printer/"), std::string("user@printer"), std::string("http://printer?x"),
        std::string(" printer")}) {
    EXPECT_EQ(ui_->error("agent.printer.add", json{{"name", "x"}, {"address", address}}),
              bad + "\"" + address + "\"")
        << address;
    // Updating goes through the same rule as adding; the id is that of the first printer, whose
    // address is checked again at the end.
    EXPECT_EQ(ui_->error("agent.printer.update", json{{"printer_id", id}, {"address", address}}),
              bad + "\"" + address + "\"")
        << address;
  }
  EXPECT_EQ(printer_count(), registered);
  EXPECT_EQ(ui_->result("agent.printer.list", nullptr)["printers"][0]["address"], first);
}

// A trailing "/" changes none of the URLs: the printer connects and its upload goes to
// /server/files/upload, not //server/files/upload.
TEST_F(CallerInputs, ARootPathIsNoPath) {
  const std::string id = connected_printer("http://" + fake_.address() + "/");
  const json listed = ui_->result("agent.printer.list", nullptr)["printers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["address"], "http://" + fake_.address() + "/");
  EXPECT_EQ(listed[0]["connected"], true) << listed.dump();
  ui_->result("agent.print.submit", json{{"printer_id", id}, {"gcode_contents", "G28\n"}});
  // ends_with also accepts a target with a doubled slash, so the wait ends either way and the loop
  // below can report the wrong target instead of a timeout.
  EXPECT_TRUE(fake_.wait_until([](const auto& f) {
    for (const auto& r : f.http_requests()) {
      if (r.method == "POST" && r.target.ends_with("/server/files/upload")) return true;
    }
    return false;
  }));
  // Searching backwards from position 0 can only match at the start, so this tests that no target
  // begins with "//".
  for (const auto& r : fake_.http_requests())
    EXPECT_EQ(r.target.rfind("//", 0), std::string::npos) << r.target;
  EXPECT_EQ(uploads().size(), 1u);
}

// Each list past its bound is refused with the bound named; at the bound it is taken.
TEST_F(CallerInputs, ListsAreBoundedAndTheBoundIsNamed) {
  // The key is unknown on purpose: every write is skipped, so the size of the skipped list shows
  // that the whole batch was read.
  const json write = {{"scope", "Process"}, {"key", "no_such_key"}, {"value", 1}};
  json taken = ui_->result("setting.apply_batch", json{{"writes", many(10'000, write)}});
  EXPECT_EQ(taken["skipped"].size(), 10'000u);
  EXPECT_EQ(ui_->error("setting.apply_batch", json{{"writes", many(10'001, write)}}),
            "-32602 invalid params: writes: a batch holds at most 10000 writes, this one 10001");

  // A fresh agent need not have that many events, so only the kind of answer is checked.
  EXPECT_TRUE(ui_->result("ai.read_event_log", json{{"limit", 10'000}}).is_array());
  EXPECT_EQ(ui_->error("ai.read_event_log", json{{"limit", 10'001}}),
            "-32602 invalid params: limit: at most 10000 events are read at once");
  EXPECT_EQ(ui_->error("ai.read_event_log", json{{"limit", 74'700'000}}),
            "-32602 invalid params: limit: at most 10000 events are read at once");

  // Objects a caller sends, by their members. A preset selection at its bound is read as one (its
  // machine preset id is judged); one member more is refused before any member is looked at.
  const auto members = [](std::size_t n, const json& value) {
    json out = json::object();
    for (std::size_t i = 0; i < n; ++i) out["k" + std::to_string(i)] = value;
    return out;
  };
  // The filler takes n - 1 members and machine_preset_id is the last one: selection(64) is 63
  // fillers plus the id.
  const auto selection = [&](std::size_t n) {
    json out = members(n - 1, 1);
    out["machine_preset_id"] = "nope";
    return out;
  };
  // Getting this error at the bound proves the size check was passed, because the agent went on to
  // judge the id.
  const std::string judged = "-32602 invalid params: machine_preset_id is not a preset id: nope";
  const std::string presets_bound =
      "-32602 invalid params: presets: invalid length, expected at most 64 entries";
  // The input files exist, so a missing file cannot be the reason for an answer, and they lie
  // outside the counted temporary folder.
  const fs::path model = dir_.path() / "cube.stl";
  std::ofstream(model) << "solid c\nendsolid c\n";
  const fs::path gcode = dir_.path() / "part.gcode";
  std::ofstream(gcode) << "G28\n";
  const auto macro_rule = [](const std::string& id, std::size_t args) {
    json arguments = json::object();
    for (std::size_t i = 0; i < args; ++i) arguments["A" + std::to_string(i)] = 1;
    return json{{"rule",
                 {{"id", id},
                  {"name", id},
                  {"trigger", {{"type", "ManualEvent"}, {"event_label", "hot"}}},
                  {"actions", json::array({{{"type", "ExecuteMacro"},
                                            {"name", "HEAT"},
                                            {"args", std::move(arguments)}}})}}}};
  };
  // Each row sends the same call twice, with one element more the second time. The request_confirm
  // row names a printer that was never added, so its expected errors also fix that presets are
  // judged before the printer is looked up.
  const struct {
    std::string method;
    json at_bound;
    std::string at_bound_error;  // empty: answered with a result
    json past;
    std::string past_error;
  } objects[] = {
      {"profile.resolve",
       {{"presets", selection(64)}},
       judged,
       {{"presets", selection(65)}},
       presets_bound},
      {"agent.slice.file",
       {{"input", model.string()}, {"presets", selection(64)}},
       judged,
       {{"input", model.string()}, {"presets", selection(65)}},
       presets_bound},
      {"agent.print.request_confirm",
       {{"printer_id", "p"}, {"gcode_path", gcode.string()}, {"presets", selection(64)}},
       judged,
       {{"printer_id", "p"}, {"gcode_path", gcode.string()}, {"presets", selection(65)}},
       presets_bound},
      {"agent.adaptive.set", macro_rule("at", 256), "", macro_rule("past", 257),
       "-32602 invalid params: invalid length, expected at most 256 entries"},
      {"profile.resolve",
       {{"project_overrides", many(10'000, {{"key", "no_such_key"}, {"value", 1}})}},
       "-32602 invalid params: unknown project setting: no_such_key",
       {{"project_overrides", many(10'001, {{"key", "no_such_key"}, {"value", 1}})}},
       "-32602 invalid params: invalid length, expected at most 10000 elements"},
  };
  for (const auto& c : objects) {
    if (c.at_bound_error.empty()) {
      // Relies on result() throwing when the agent answers with an error.
      EXPECT_NO_THROW(ui_->result(c.method, c.at_bound)) << c.method;
    } else {
      EXPECT_EQ(ui_->error(c.method, c.at_bound), c.at_bound_error) << c.method;
    }
    EXPECT_EQ(ui_->error(c.method, c.past), c.past_error) << c.method;
  }
  // Nothing of a refused call is kept: the rule past the bound is not listed, the one at it is
  // with every argument, and no slice job was started.
  const json rules = ui_->result("agent.adaptive.list", nullptr)["rules"];
  // Only one row of the table is accepted with a rule, so exactly one must be listed; the ASSERT
  // guards the indexing below.
  ASSERT_EQ(rules.size(), 1u) << rules.dump().substr(0, 200);
  EXPECT_EQ(rules[0]["id"], "at");
  EXPECT_EQ(rules[0]["actions"][0]["args"].size(), 256u);
  EXPECT_EQ(temporary_entries(), 0u);
}

}  // namespace
}  // namespace caller_inputs_test
