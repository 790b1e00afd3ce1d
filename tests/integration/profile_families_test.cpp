// The profile families as the slicer interface and an assistant client use them: the real agent
// binary, a fresh data folder, WebSocket sessions after hello.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/rpc_reply.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace profile_families_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
// The fixture never writes these four presets, it only refers to them, so they have to be in the
// store once the agent has started. A change of these ids in the shipped profiles breaks the tests
// here.
constexpr const char* kMachine = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01";
constexpr const char* kProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";
constexpr const char* kFilament = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01";
constexpr const char* kExtruder = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01";
// A user process made for a 0.6 mm nozzle, on the shipped one.
constexpr const char* kWideProcess = "5b1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b06";

// One agent and one data folder serve the whole suite, so whatever a test changes there, such as
// an accepted suggestion, is still in place for the tests that run after it. Only the ui_ session
// is made anew for each test.
class ProfileFamilies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    // The agent has not run yet, so the folder is made here; the preset has to lie in it before
    // the store is opened at start-up.
    const auto user_process = data() / "profiles" / "user" / "process";
    fs::create_directories(user_process);
    // The stream is a temporary: it is closed, and the file complete, at the end of this
    // statement, before the agent starts. The preset's only value of its own is the nozzle; the
    // rest comes from kProcess through inherits_id.
    std::ofstream(user_process / (std::string(kWideProcess) + ".json")) << json{
        {"schema_version", 2},
        {"id", kWideProcess},
        {"kind", "Process"},
        {"source", "user"},
        {"vendor_id", "user"},
        {"display_name", "0.6 nozzle"},
        {"version", 1},
        {"inherits_id", kProcess},
        {"derived_from", nullptr},
        {"values", {{"process_for_nozzle", "0.6"}}},
        {"locks", json::object()},
        {"created_at", "2026-10-30T00:00:00Z"},
        {"updated_at", "2026-10-30T00:00:00Z"}}.dump();
    agent_ = new support::AgentProcess(
        kAgent, {"run"}, {{"XDG_DATA_HOME", dir_->path().string()}, {"VANTREL_AGENT_LOG", ""}});
    // The ready record carries the port the agent listens on. Waiting for it also means that
    // agent.db has its tables when the statements below write to them.
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    // The Qidi machine with its process, extruder and one spool of its PLA.
    sql(std::string("INSERT OR REPLACE INTO active_triple VALUES (1, '") + kMachine + "', '" +
        kProcess + "', '" + kFilament + "', '2026-01-01T00:00:00Z');" +
        "INSERT OR REPLACE INTO active_set (id, machine_preset_id, process_preset_id, " +
        "extruder_count, spool_count, activated_at) VALUES (1, '" + kMachine + "', '" + kProcess +
        "', 1, 1, '2026-01-01T00:00:00Z');" +
        "DELETE FROM active_set_slots; DELETE FROM active_set_spools;" +
        "INSERT INTO active_set_slots VALUES (0, '" + kExtruder + "', '" + kFilament +
        "', 'user');" + "INSERT INTO active_set_spools VALUES (0, '" + kFilament +
        "', 0, NULL, 'user');");
  }
  // The agent goes before the folder, because its data home lies inside it.
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Dereferences dir_, so it can be used only between SetUpTestSuite and TearDownTestSuite.
  static fs::path data() { return dir_->path() / "Vantrel Ruridu"; }

  // Writes to agent.db directly, beside the running agent, instead of going through one of its
  // calls. A failed statement is recorded with its text but does not stop the suite.
  static void sql(const std::string& statement) {
    EXPECT_EQ(support::exec_sql(data() / "agent.db", statement), "") << statement;
  }

  // A session after hello as the given client.
  static std::unique_ptr<support::RpcSession> session(const std::string& client_id) {
    // The token is read from the endpoint file for each session, while the port comes from the
    // ready record kept in port_.
    auto endpoint = json::parse(support::read_text(data() / "agent.endpoint"));
    return std::make_unique<support::RpcSession>(port_, endpoint["token"], client_id,
                                                 std::chrono::seconds(10));
  }

  // The reply to one call; event notifications that arrive first are set aside.
  json call(support::RpcSession& rpc, const std::string& method, json params) {
    return rpc.call(method, std::move(params));
  }
  // For calls that must succeed. On an error reply the failure is recorded and, since operator[]
  // adds a missing key, a null is returned, so the test goes on with null.
  json result(const std::string& method, json params = json::object()) {
    json reply = call(*ui_, method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  // For calls that must be refused: the code and message come back as one text, such as "-32602
  // invalid params: ...". Without a session of its own the call goes out as ui-test.
  std::string error(const std::string& method, json params = json::object(),
                    support::RpcSession* rpc = nullptr) {
    json reply = call(rpc ? *rpc : *ui_, method, std::move(params));
    return support::error_text(reply);
  }

  void SetUp() override { ui_ = session("ui-test"); }

  static inline support::TempDir* dir_ = nullptr;
  static inline support::AgentProcess* agent_ = nullptr;
  static inline std::uint16_t port_ = 0;
  std::unique_ptr<support::RpcSession> ui_;
};

TEST_F(ProfileFamilies, ResolveSliceOnce) {
  auto once =
      result("profile.resolve_slice_once",
             {{"project_overrides", json::array({{{"key", "layer_height"}, {"value", 0.3}}})}});
  EXPECT_EQ(once["resolved_config"]["process"]["layer_height"], 0.3);
  // The call names no preset, so the process is the one of the active set that SetUpTestSuite
  // wrote.
  EXPECT_EQ(once["presets"]["process"]["id"], kProcess);
  // The index is sent as a JSON float, and the refusal shows it in that form, 1.0 and not 1.
  EXPECT_EQ(error("profile.resolve_slice_once", {{"presets", {{"filament_spool_idx", 1.0}}}}),
            "-32602 invalid params: filament_spool_idx is not a spool: 1.0");
  // A process made for another nozzle than the head's: refused unless the caller allows it.
  const json wide = {{"process_preset_id", kWideProcess}};
  // The 0.6 comes from the user preset's process_for_nozzle, the 0.4 from the active extruder.
  // Heads are counted from 1 here, while the slot row in the database has index 0.
  const std::string mismatch =
      "-32032 nozzle mismatch — head 1: process expects 0.6 mm, extruder has 0.4 mm; pass "
      "allow_nozzle_mismatch to slice anyway";
  EXPECT_EQ(error("profile.resolve_slice_once", {{"presets", wide}}), mismatch);
  // The permission has to be the JSON value true. The text "true" does not count and brings the
  // same refusal as leaving it out, not a complaint about the parameter.
  EXPECT_EQ(
      error("profile.resolve_slice_once", {{"presets", wide}, {"allow_nozzle_mismatch", "true"}}),
      mismatch);
  EXPECT_EQ(
      result("profile.resolve_slice_once",
             {{"presets", wide}, {"allow_nozzle_mismatch", true}})["presets"]["process"]["name"],
      "0.6 nozzle");
}

TEST_F(ProfileFamilies, SuggestionsAreProposedThenDecidedInTheWindow) {
  // Both proposals below are this same one, with equal preset, key and value; the second still
  // gets an id of its own and puts the first out of play.
  const json proposal = {
      {"target_preset_id", kProcess}, {"target_key", "top_shell_layers"}, {"suggested_value", 5}};
  auto mcp = session("mcp-test");
  const auto first = call(*mcp, "ai.propose_suggestion", proposal)["result"]["id"];
  const auto second = call(*mcp, "ai.propose_suggestion", proposal)["result"]["id"];
  EXPECT_EQ(result("suggestion.get", {{"id", first}})["status"], "superseded");
  // The assistant's session may propose but not decide. Its refused attempt leaves the suggestion
  // open, which is why the window can accept the same id next.
  EXPECT_EQ(error("suggestion.accept", {{"id", second}}, mcp.get()),
            "-32602 invalid params: suggestions are decided in the slicer window");
  EXPECT_EQ(result("suggestion.accept", {{"id", second}})["status"], "accepted");
  // Accepting is not repeatable: once accepted, a suggestion stays in that state, and a second
  // accept is an error instead of a silent success.
  EXPECT_EQ(error("suggestion.accept", {{"id", second}}),
            "-32001 invalid scope for operation: suggestion " + second.get<std::string>() +
                " is in terminal state Accepted; cannot transition");
  // Merges what was accepted for the scope, so it has to come after the accept above.
  EXPECT_EQ(result("suggestion.commit_overlay", {{"scope", "Process"}})["merged_keys"],
            json::array({"top_shell_layers"}));
  // Sent from the window's session, so the refusal is due to the key and not to the client that
  // asks.
  EXPECT_EQ(error("ai.propose_suggestion", {{"target_preset_id", kProcess},
                                            {"target_key", "filament_start_gcode"},
                                            {"suggested_value", "G28"}}),
            "-32002 invalid setting key: macros forbidden for AI overlay: filament_start_gcode");
  // Unknown methods get -32603 here, not the -32601 that JSON-RPC reserves for them; clients have
  // to tell them by the message.
  EXPECT_EQ(error("ai.x"), "-32603 internal: unknown method: ai.x");
  // Every "profile." name but the slice resolver's exact one belongs to the preset family.
  EXPECT_EQ(error("profile.bogus"), "-32603 internal: unknown method: profile.bogus");
  EXPECT_EQ(error("profile.resolve_slice_onceX"),
            "-32603 internal: unknown method: profile.resolve_slice_onceX");
}

TEST_F(ProfileFamilies, CalibrationRx517AndCatalogPhysicsRefusals) {
  EXPECT_EQ(error("printer.set_calibration", {{"printer_id", "p"},
                                              {"key", "extruder_offset"},
                                              {"value", json::array({0, 0})},
                                              {"measured_by", "w"}}),
            "-32023 calibration not applicable to key extruder_offset");
  EXPECT_EQ(error("rx517.passport.save",
                  {{"passport", {{"schemaVersion", 3}, {"machineId", "m"}, {"updatedBy", "u"}}}}),
            "-32603 other: unsupported RX517 schemaVersion 3");
  // The shipped values are the starting point, so that the glass temperature changed below is the
  // only thing wrong with them.
  auto shipped = result("filament_catalog.get", {{"key", "generic.pla"}});
  json bad = shipped["extra"]["physics"];
  // One wrong value breaks two rules, and both are reported in one message: 900 is not below the
  // melting point of 175, and the lowest print temperature of 195 is below 900 + 30 = 930.
  bad["basic"]["tg_c"] = 900;
  EXPECT_EQ(error("filament_catalog.update_physics", {{"key", "generic.pla"}, {"physics", bad}}),
            "-32602 invalid params: basic: expected tg < tm <= t_decomp, got 900 / 175 / 230; "
            "manufacturer_recommendations.t_print_c: min 195 below tg + 30 = 930");
  // The refused update has left no entry under the user key.
  EXPECT_EQ(error("filament_catalog.get", {{"key", "user.generic.pla"}}),
            "-33001 not found: filament catalog entry user.generic.pla");
}

}  // namespace
}  // namespace profile_families_test
