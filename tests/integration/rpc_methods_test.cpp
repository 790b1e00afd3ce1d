// The router's store-backed methods as the slicer interface uses them: the real agent binary, a
// fresh data folder, one WebSocket session after hello.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/http_test_server.hpp"
#include "support/rpc_reply.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rpc_methods_test {
namespace {

// Runs the store-backed methods against one live agent and compares whole replies and exact error
// texts, so the wording of an error counts as much as its code. The process, its data folder and
// its port are shared by the suite, while each test opens a session of its own with the token from
// the endpoint file. Tests reach the agent through that session and, where a state is hard to
// bring about by calls, write straight to its database. What one test stores stays for the next,
// so the printer and preference tests depend on running in the order they are defined.
const fs::path kAgent = AGENT_EXECUTABLE;

std::string read(const fs::path& p) { return support::read_text(p); }

// One agent for the whole suite; each test works on its own printers, chats and jobs.
class RpcMethods : public ::testing::Test {
 protected:
  // Starts the agent and blocks until it logs "agent ready", whose fields carry the port that the
  // sessions connect to. XDG_DATA_HOME points into the temporary folder, which is where data()
  // looks for the agent's files.
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    agent_ = new support::AgentProcess(
        kAgent, {"run"}, {{"XDG_DATA_HOME", dir_->path().string()}, {"VANTREL_AGENT_LOG", ""}});
    auto ready = agent_->wait_for_log("agent ready");
    // The port is read through ready on the next line, so a missing log line has to end the
    // function here.
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
  }
  // The agent goes before the folder it keeps its database in. Both pointers return to null, which
  // is what SetUp tests for before it uses them.
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(agent_, nullptr);
    // The endpoint file holds the session token that hello needs; the port comes from the log line
    // instead.
    auto endpoint = json::parse(read(data() / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(port_, endpoint["token"], "ui-test",
                                                 std::chrono::seconds(10));
  }

  static fs::path data() { return dir_->path() / "Vantrel Ruridu"; }

  // The whole reply to one call.
  json call(const std::string& method, std::optional<json> params = std::nullopt) {
    return rpc_->call(method, std::move(params));
  }
  json result(const std::string& method, std::optional<json> params = std::nullopt) {
    return rpc_->result(method, std::move(params));
  }
  // "code message" of an error reply.
  std::string error(const std::string& method, std::optional<json> params = std::nullopt) {
    return rpc_->error(method, std::move(params));
  }

  // A statement on agent.db beside the running agent (WAL, so both may use it).
  static void sql(const std::string& statement) {
    // A failed statement is reported with its text but does not stop the test, as this is an
    // EXPECT.
    EXPECT_EQ(support::exec_sql(data() / "agent.db", statement), "") << statement;
  }

  static inline support::TempDir* dir_ = nullptr;
  static inline support::AgentProcess* agent_ = nullptr;
  static inline std::uint16_t port_ = 0;
  std::unique_ptr<support::RpcSession> rpc_;
};

// Holding the lock row by hand makes "busy" certain without having to time a real bundle
// operation. Both gated calls carry an empty object and still answer busy, so the lock is judged
// before their parameters.
TEST_F(RpcMethods, UnknownNamesAndTheApplyLockGate) {
  for (const char* method : {"agent.lumen.auth_begin", "", "Agent.printer.list"}) {
    EXPECT_EQ(error(method), std::string("-32601 not implemented: ") + method);
  }
  sql("UPDATE apply_lock SET held_by = 'test' WHERE id = 1");
  EXPECT_EQ(error("preset.activate", json::object()),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(error("history.revert_event", json::object()),
            "-32004 busy: another bundle operation is in progress");
  // rfind with position 0 matches only at the start, so npos means that the reply does not begin
  // with the busy code. Reading the history is not gated.
  EXPECT_EQ(error("history.events").rfind("-32004", 0), std::string::npos);
  // The database outlives this test: a lock left held would keep the gated methods busy for the
  // rest of the suite.
  sql("UPDATE apply_lock SET held_by = NULL WHERE id = 1");
  EXPECT_EQ(error("preset.activate", json::object()).rfind("-32004", 0), std::string::npos);
}

TEST_F(RpcMethods, PrinterRegistry) {
  // nullptr becomes an optional that holds JSON null, which is sent as params; leaving the
  // argument out gives an empty optional instead.
  EXPECT_EQ(error("agent.printer.add", nullptr),
            "-32602 invalid params: invalid type: null, expected struct PrinterAddParams");
  // An array is read as the struct's fields by position, so one element out of four is an error of
  // length, not of type.
  EXPECT_EQ(error("agent.printer.add", json::array({"a"})),
            "-32602 invalid params: invalid length 1, expected struct PrinterAddParams with 4 "
            "elements");
  EXPECT_EQ(error("agent.printer.add", json{{"name", "P"}}),
            "-32602 invalid params: missing field `address`");
  // An explicit null kind is refused, whereas a kind left out becomes "klipper", as the successful
  // add below shows.
  EXPECT_EQ(error("agent.printer.add",
                  json{{"name", "P"}, {"address", "127.0.0.1:7125"}, {"kind", nullptr}}),
            "-32602 invalid params: invalid type: null, expected a string");

  json p = result("agent.printer.add", json{{"name", "P"}, {"address", "127.0.0.1:7125"}});
  const std::string id = p["id"];
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(p["kind"], "klipper");
  // The address identifies a printer: adding it again keeps the id and takes the new name, and no
  // second entry appears.
  json again = result("agent.printer.add", json{{"name", "Q"}, {"address", "127.0.0.1:7125"}});
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["name"], "Q");

  // Exactly one printer is expected, so this test has to come before ListJobs, which leaves its
  // printer in the registry.
  json listed = result("agent.printer.list")["printers"];
  ASSERT_EQ(listed.size(), 1u);
  // The whole object is compared, so an added or lost field fails too. added_at is taken from the
  // first reply: the second add must not renew it.
  EXPECT_EQ(listed[0], json({{"id", id},
                             {"name", "Q"},
                             {"address", "127.0.0.1:7125"},
                             {"kind", "klipper"},
                             {"camera_url", nullptr},
                             {"has_saved_api_key", false},
                             {"added_at", p["added_at"]},
                             {"connected", false},
                             {"state", nullptr}}));

  json updated = result("agent.printer.update",
                        json{{"printer_id", id}, {"name", "R"}, {"address", "127.0.0.1:7126"}});
  EXPECT_EQ(updated["name"], "R");
  EXPECT_EQ(updated["address"], "127.0.0.1:7126");
  EXPECT_EQ(result("agent.printer.set_camera_url",
                   json{{"printer_id", id}, {"camera_url", "http://127.0.0.1/cam"}}),
            json({{"printer_id", id}, {"camera_url", "http://127.0.0.1/cam"}}));
  EXPECT_EQ(result("agent.printer.list")["printers"][0]["camera_url"], "http://127.0.0.1/cam");
  // camera_url is left out here, yet the answer is about the unknown printer and not about a
  // missing field.
  EXPECT_EQ(error("agent.printer.set_camera_url", json{{"printer_id", "nope"}}),
            "-33001 not found: nope");

  EXPECT_EQ(result("agent.printer.remove", json{{"printer_id", id}}), json({{"removed", true}}));
  EXPECT_EQ(result("agent.printer.list"), json({{"printers", json::array()}}));
  // Removing is not repeatable: the second call names the id as not found.
  EXPECT_EQ(error("agent.printer.remove", json{{"printer_id", id}}), "-33001 not found: " + id);
}

TEST_F(RpcMethods, ListJobs) {
  json p = result("agent.printer.add", json{{"name", "J"}, {"address", "127.0.0.1:7300"}});
  for (int i = 0; i < 3; ++i) {
    // Rows go straight into the table, since no real print runs here. Start times are 1000, 1001
    // and 1002 for JOB0 to JOB2, and the list is newest first, so JOB2 is at index 0 and JOB1 at
    // index 1.
    sql("INSERT INTO jobs (id, printer_id, state, started_at, opt_in_uploaded, preset_ids) "
        "VALUES ('JOB" +
        std::to_string(i) + "', '" + p["id"].get<std::string>() + "', 'completed', " +
        std::to_string(1000 + i) + ", 0, '[]')");
  }
  json all = result("agent.print.list_jobs");
  ASSERT_EQ(all["jobs"].size(), 3u);
  EXPECT_EQ(all["jobs"][0]["id"], "JOB2");
  EXPECT_EQ(result("agent.print.history", json{{"limit", 2}})["jobs"].size(), 2u);
  // Unlike agent.printer.add, this method takes no positional array, not even an empty one.
  EXPECT_EQ(error("agent.print.list_jobs", json::array()),
            "-32602 invalid params: params must be an object");
  EXPECT_EQ(error("agent.print.list_jobs", json{{"limit", 2.5}}),
            "-32602 invalid params: invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(error("agent.print.list_jobs", json{{"limit", -1}}),
            "-32602 invalid params: invalid value: integer `-1`, expected u32");

  // The finished jobs can be reviewed and show in the experience list.
  EXPECT_EQ(result("agent.experience.review",
                   json{{"job_id", "JOB1"}, {"quality", "defects"}, {"note", " stringing "}}),
            json({{"ok", true}}));
  // The result is the array itself, with no wrapping object. All three jobs are in it although
  // only JOB1 was reviewed, and the note comes back without its outer spaces.
  json experience = result("agent.experience.list");
  ASSERT_EQ(experience.size(), 3u);
  EXPECT_EQ(experience[1]["job_id"], "JOB1");
  EXPECT_EQ(experience[1]["quality"], "defects");
  EXPECT_EQ(experience[1]["note"], "stringing");
  EXPECT_EQ(experience[1]["printer_name"], "J");
  EXPECT_EQ(error("agent.experience.review",
                  json{{"job_id", "JOB1"}, {"quality", "great"}, {"note", ""}}),
            "-32602 invalid params: Invalid quality or note (maximum 1000 characters)");
}

TEST_F(RpcMethods, Chats) {
  // An id of one space counts as empty, so blank ids never reach the store.
  EXPECT_EQ(error("agent.ai.chatSave", json{{"id", " "}, {"title", "t"}, {"payload", "{}"}}),
            "-32602 invalid params: пустой идентификатор разговора");
  EXPECT_EQ(error("agent.ai.chatSave", json{{"id", "c1"}, {"title", ""}, {"payload", "{}"}}),
            "-32602 invalid params: пустой заголовок разговора");
  EXPECT_EQ(result("agent.ai.chatSave",
                   json{{"id", "c1"}, {"title", "Кронштейн"}, {"payload", "{\"a\":1}"}}),
            json({{"ok", true}}));
  json chat = result("agent.ai.chatGet", json{{"id", "c1"}});
  EXPECT_EQ(chat["title"], "Кронштейн");
  // The payload is compared as text: the agent returns the string it was given and not a parsed
  // object.
  EXPECT_EQ(chat["payload"], "{\"a\":1}");
  json list = result("agent.ai.chatList")["chats"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "c1");
  EXPECT_EQ(result("agent.ai.chatDelete", json{{"id", "c1"}}), json({{"ok", true}}));
  // A missing chat answers with the invalid params code, not with the -33001 that an unknown
  // printer gets.
  EXPECT_EQ(error("agent.ai.chatGet", json{{"id", "c1"}}),
            "-32602 invalid params: разговор не найден");
}

TEST_F(RpcMethods, Preferences) {
  // These are the defaults of a fresh data folder, so no earlier test may have stored a language.
  EXPECT_EQ(result("agent.prefs.get"), json({{"language", "en"}, {"telemetry_opt_in", "off"}}));
  EXPECT_EQ(result("agent.prefs.set_language", json{{"language", "ru"}}),
            json({{"language", "ru"}}));
  // The file is read right after the reply, so the change has to be on disk before the agent
  // answers.
  EXPECT_EQ(json::parse(read(data() / "prefs.json"))["language"], "ru");
  EXPECT_EQ(error("agent.prefs.set_language", json{{"language", "de"}}),
            "-32602 invalid params: unknown language: de (expected en/ru/pl/ar)");
  EXPECT_EQ(result("agent.prefs.get")["language"], "ru");
  EXPECT_EQ(result("agent.lumen.telemetry.get_status"), json({{"opt_in_level", "off"},
                                                              {"outbox",
                                                               {{"count", 0},
                                                                {"total_bytes", 0},
                                                                {"recent_ids", json::array()},
                                                                {"max_bytes", 524288000}}}}));
}

// A value of megabytes in a call comes back as its first 256 bytes and an ellipsis, and the
// "rpc failed" line that names the call is as short: the agent's log never holds the value.
TEST_F(RpcMethods, AHugeValueIsAnsweredAndLoggedShort) {
  // 16 << 20 is 16777216 bytes.
  const std::string huge(16 << 20, 'x');
  // The three bytes are the UTF-8 ellipsis, so the cut text is 259 bytes long.
  const std::string cut = std::string(256, 'x') + "\xe2\x80\xa6";
  // The suite shares one agent: the language is whatever an earlier test left, and stays so.
  const json language = result("agent.prefs.get")["language"];
  EXPECT_EQ(error("agent.prefs.set_language", json{{"language", huge}}),
            "-32602 invalid params: unknown language: " + cut + " (expected en/ru/pl/ar)");
  EXPECT_EQ(error(huge), "-32601 not implemented: " + cut);
  EXPECT_EQ(result("agent.prefs.get")["language"], language);

  // Both lines reach standard error before their replies go out; the reader may lag behind.
  const std::string language_line = "unknown language: " + cut;
  // The closing quote directly after the ellipsis proves that the logged name ends there.
  const std::string method_line = R"("method":")" + cut + R"(")";
  std::string log;
  // The outcome of the wait is not checked here; on a timeout the two searches below fail and show
  // which line is missing.
  support::HttpTestServer::wait_until(
      [&] {
        log = agent_->stderr_text();
        return log.find(language_line) != std::string::npos &&
               log.find(method_line) != std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_NE(log.find(language_line), std::string::npos);
  EXPECT_NE(log.find(method_line), std::string::npos);
  // One full copy of the 16 MiB value would break this 1 MiB bound by itself.
  EXPECT_LT(log.size(), std::size_t{1} << 20);
  std::istringstream lines(log);
  // Each line is bounded as well, and a failure prints only its first 200 bytes, so that the
  // test's own output stays short.
  for (std::string line; std::getline(lines, line);)
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
}

}  // namespace
}  // namespace rpc_methods_test
