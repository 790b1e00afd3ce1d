// Live printer connections as the slicer interface sees them: the real agent binary, a fresh data
// folder, the fake Moonraker on 127.0.0.1 and one WebSocket session after hello.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/http_test_server.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace printer_connection_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

std::string read(const fs::path& p) { return support::read_text(p); }

class PrinterConnection : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // (Re)starts the agent with extra environment.
  void start(std::map<std::string, std::string> env) {
    rpc_.reset();
    agent_.reset();
    env["XDG_DATA_HOME"] = dir_.path().string();
    env["VANTREL_AGENT_LOG"] = "";
    agent_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto endpoint = json::parse(read(data() / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(port_, endpoint["token"], "ui-t", 10s);
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }

  // The reply to one call; notifications that arrive meanwhile are kept for `wait_event`.
  json call(const std::string& method, json params) {
    return rpc_->call(method, std::move(params));
  }
  json result(const std::string& method, json params) {
    json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method, json params) {
    return support::error_text(call(method, std::move(params)));
  }
  // The first printer status notification (kept or still to come) that satisfies `pred`; those
  // before it are passed over.
  std::optional<json> wait_event(const std::function<bool(const json&)>& pred) {
    for (;;) {
      json e = rpc_->next("agent.printer.status_event");
      if (e.is_null()) return std::nullopt;
      if (pred(e)) return e;
    }
  }

  std::string add(const std::string& address, const std::string& kind = "klipper") {
    return result("agent.printer.add",
                  json{{"name", "B"}, {"address", address}, {"kind", kind}})["id"];
  }

  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::uint16_t port_ = 0;
  std::unique_ptr<support::RpcSession> rpc_;
};

TEST_F(PrinterConnection, ConnectFollowsTheStatusAndKeepsTheKey) {
  support::FakeMoonraker fake;
  fake.subscribe_status(json::parse(
      R"({"extruder":{"temperature":205.3,"target":210,"power":0.5},)"
      R"("print_stats":{"state":"printing","filename":"cube.gcode","print_duration":12}})"));
  const std::string id = add(fake.address());
  json connected = result("agent.printer.connect", json{{"printer_id", id}, {"api_key", "k1"}});
  EXPECT_EQ(connected["printer_id"], id);

  auto printing = wait_event([](const json& s) { return s["state"] == "printing"; });
  ASSERT_TRUE(printing);
  EXPECT_EQ(printing->size(), 9u);
  EXPECT_EQ((*printing)["temperatures"]["chamber"], nullptr);
  // The wire form of the 32-bit readings, as the window gets it.
  EXPECT_EQ((*printing)["temperatures"]["nozzle"],
            json::parse(R"({"current":205.3000030517578,"power_pct":50.0,"target":210.0})"));
  ASSERT_EQ(fake.upgrades().size(), 1u);
  EXPECT_EQ(fake.upgrades()[0].at("x-api-key"), "k1");
  auto subscribe = fake.ws_messages().at(0);
  EXPECT_EQ(subscribe["params"]["objects"].size(), 12u);
  EXPECT_EQ(subscribe["params"]["api_key"], "k1");

  json listed = result("agent.printer.list", json())["printers"].at(0);
  EXPECT_EQ(listed["connected"], true);
  EXPECT_EQ(listed["has_saved_api_key"], true);
  EXPECT_EQ(listed["state"]["state"], "printing");
  EXPECT_EQ(result("agent.printer.status", json{{"printer_id", id}})["status"]["state"],
            "printing");

  fake.push(json{{"method", "notify_status_update"},
                 {"params", {{{"print_stats", {{"state", "cancelled"}}}}, 1.0}}});
  ASSERT_TRUE(wait_event([](const json& s) { return s["print_cancelled"] == true; }));
  fake.push(json{{"method", "notify_status_update"},
                 {"params", {{{"print_stats", {{"state", "standby"}}}}, 1.0}}});
  auto idle = wait_event([](const json& s) { return s["state"] == "idle"; });
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["print_cancelled"], false);

  // The key is sealed on disk, and a later connect without one sends it again.
  int blobs = 0;
  for (const auto& entry : fs::directory_iterator(data() / "keystore")) {
    if (entry.path().extension() == ".bin" && entry.path().filename() != "salt.bin") ++blobs;
  }
  EXPECT_EQ(blobs, 1);
  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.upgrades().size() == 2; }));
  EXPECT_EQ(fake.upgrades()[1].at("x-api-key"), "k1");
  // The new session is the one socket left once it has subscribed: the old one may still be
  // listed for a moment after the upgrade, and closing only that would drop nothing.
  ASSERT_TRUE(fake.wait_until(
      [](const auto& f) { return f.subscribe_count() >= 2 && f.open_sockets() == 1; }));

  // The printer drops the socket: the windows hear it, and the agent comes back by itself.
  const int subscribed = fake.subscribe_count();
  fake.close_sockets();
  ASSERT_TRUE(wait_event(
      [](const json& s) { return s["error_message"] == "connection lost; reconnecting…"; }));
  // The wait before a reconnect grows with every earlier drop of this task (1, 2, 5 s, ... up to
  // 30 s), and a loaded machine may have dropped it more than once already: allow the longest.
  EXPECT_TRUE(fake.wait_until(
      [subscribed](const auto& f) { return f.subscribe_count() > subscribed; }, 35s))
      << agent_->stderr_text();

  // Remove closes the socket and deletes the saved key.
  result("agent.printer.remove", json{{"printer_id", id}});
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  blobs = 0;
  for (const auto& entry : fs::directory_iterator(data() / "keystore")) {
    if (entry.path().extension() == ".bin" && entry.path().filename() != "salt.bin") ++blobs;
  }
  EXPECT_EQ(blobs, 0);
  EXPECT_EQ(error("agent.printer.status", json{{"printer_id", id}}), "-33001 not found: " + id);
}

TEST_F(PrinterConnection, DisconnectAndAddressChangeCloseTheSocket) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address());
  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
  EXPECT_EQ(fake.upgrades()[0].count("x-api-key"), 0u);
  EXPECT_EQ(result("agent.printer.disconnect", json{{"printer_id", id}}),
            json({{"printer_id", id}, {"connected", false}}));
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], false);

  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
  // A rename keeps the connection; a new address ends it.
  result("agent.printer.update", json{{"printer_id", id}, {"name", "C"}});
  EXPECT_EQ(fake.open_sockets(), 1);
  result("agent.printer.update", json{{"printer_id", id}, {"address", "127.0.0.1:1"}});
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], false);

  EXPECT_EQ(result("agent.printer.disconnect", json{{"printer_id", "never"}}),
            json({{"printer_id", "never"}, {"connected", false}}));
}

// A forgotten key is sent no more: the connection made with it ends, and the next one goes without
// it. A connection that sends no key has nothing to forget and stays.
TEST_F(PrinterConnection, ForgetApiKeyEndsTheConnectionThatSendsTheKey) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address());
  result("agent.printer.connect", json{{"printer_id", id}, {"api_key", "k1"}});
  // Connected once subscribed: a socket open but not yet subscribed would subscribe no more.
  ASSERT_TRUE(fake.wait_until(
      [](const auto& f) { return f.open_sockets() == 1 && f.subscribe_count() == 1; }));
  ASSERT_EQ(fake.upgrades().at(0).at("x-api-key"), "k1");

  EXPECT_EQ(result("agent.printer.forget_api_key", json{{"printer_id", id}}),
            json({{"printer_id", id}, {"api_key_cleared", true}}));
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  json listed = result("agent.printer.list", json())["printers"].at(0);
  EXPECT_EQ(listed["connected"], false);
  EXPECT_EQ(listed["has_saved_api_key"], false);

  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.upgrades().size() == 2; }));
  EXPECT_EQ(fake.upgrades()[1].count("x-api-key"), 0u);
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.subscribe_count() == 2; }));
  EXPECT_EQ(fake.ws_messages().back()["params"]["api_key"], nullptr);

  result("agent.printer.forget_api_key", json{{"printer_id", id}});
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], true);
  EXPECT_EQ(fake.open_sockets(), 1);
  EXPECT_EQ(fake.upgrades().size(), 2u);
}

// A printer the cloud names at a registered LAN address: the same kind keeps the live connection;
// another kind changes how the printer is reached and with which credentials, so the connection
// made under the old kind ends, as for a new address.
TEST_F(PrinterConnection, CloudKindChangeEndsTheConnectionMadeUnderTheOldKind) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address());
  result("agent.printer.connect", json{{"printer_id", id}, {"api_key", "k1"}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 1; }));

  json same = result("agent.printer.ensure_from_cloud",
                     json{{"name", "Cloud"}, {"address", fake.address()}, {"kind", "klipper"}});
  EXPECT_EQ(same["id"], id);
  EXPECT_EQ(same["kind"], "klipper");
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], true);
  EXPECT_EQ(fake.open_sockets(), 1);
  EXPECT_EQ(fake.upgrades().size(), 1u);

  json changed = result("agent.printer.ensure_from_cloud",
                        json{{"name", "Cloud"}, {"address", fake.address()}});
  EXPECT_EQ(changed["id"], id);
  EXPECT_EQ(changed["kind"], "vantrel");
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], false);
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
  // Signed out, the maker's printer is not reached with the old key.
  EXPECT_EQ(error("agent.printer.connect", json{{"printer_id", id}}),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(fake.upgrades().size(), 1u);
}

TEST_F(PrinterConnection, ShutdownWithALivePrinterIsClean) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address());
  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
  rpc_.reset();
  agent_->signal(SIGINT);
  EXPECT_EQ(agent_->wait_exit(), 0) << agent_->stderr_text();
}

TEST_F(PrinterConnection, RefusedUpgradeAndUnreachablePrinterStayRegistered) {
  support::FakeMoonraker fake;
  fake.refuse_upgrade(401);
  const std::string id = add(fake.address());
  result("agent.printer.connect", json{{"printer_id", id}, {"api_key", "wrong"}});
  auto failed = wait_event([](const json& s) {
    return s["error_message"].is_string() &&
           s["error_message"].get<std::string>().rfind("ws connect failed: ", 0) == 0;
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error_message"], "ws connect failed: HTTP error: 401 Unauthorized");
  EXPECT_EQ((*failed)["state"], "error");
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], true);
  EXPECT_EQ(agent_->stderr_text().find("wrong"), std::string::npos);
}

// The agent always has an identity service; a signed-out user is told to sign in, and the
// printer hears nothing (not even the API key that came with the call).
TEST_F(PrinterConnection, VpnPrinterWhileSignedOutIsRefusedBeforeAnythingIsSent) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address(), "vantrel");
  EXPECT_EQ(error("agent.printer.connect", json{{"printer_id", id}, {"api_key", "k9"}}),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  // The controller holds no connection after the refusal, so none can send anything later;
  // whatever the call itself sent was answered before the refusal was.
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], false);
  EXPECT_TRUE(fake.upgrades().empty());
  EXPECT_TRUE(fake.http_requests().empty());
  EXPECT_EQ(error("agent.printer.connect", json{{"printer_id", "nobody"}}),
            "-33001 not found: nobody");
}

json object_reply(const json& status) { return json{{"result", {{"status", status}}}}; }

TEST_F(PrinterConnection, ProbesAnswerInsideTheResult) {
  support::FakeMoonraker fake;
  fake.route("GET", "/server/info",
             support::FakeRoute{200, R"({"result":{"klippy_state":"ready"}})"});
  json ok = result("agent.printer.probe", json{{"address", fake.address()}, {"api_key", "pk"}});
  EXPECT_EQ(ok, json({{"ok", true},
                      {"klippy_state", "ready"},
                      {"software_version", nullptr},
                      {"http_status", 200},
                      {"requires_auth", false},
                      {"error", nullptr}}));
  EXPECT_EQ(fake.http_requests().back().headers.at("x-api-key"), "pk");

  fake.route("GET", "/server/info", support::FakeRoute{401, "{}"});
  json refused = result("agent.printer.probe", json{{"address", fake.address()}});
  EXPECT_EQ(refused["requires_auth"], true);
  EXPECT_EQ(refused["http_status"], 401);
  EXPECT_EQ(refused["error"], "Moonraker requires an API key for this client");

  fake.route("GET", "/server/info", support::FakeRoute{200, "<html>hi</html>", "text/html"});
  json html = result("agent.printer.probe", json{{"address", fake.address()}});
  EXPECT_EQ(html["ok"], false);
  EXPECT_EQ(html["error"], "non-json body: expected value at line 1 column 1");

  fake.route("HEAD", "/cam", support::FakeRoute{405, "", ""});
  fake.route("GET", "/cam", support::FakeRoute{206, "x", "image/jpeg"});
  json camera =
      result("agent.printer.probe_camera", json{{"url", "http://" + fake.address() + "/cam"}});
  EXPECT_EQ(camera, json({{"ok", true},
                          {"content_type", "image/jpeg"},
                          {"http_status", 206},
                          {"error", nullptr}}));
  EXPECT_EQ(fake.http_requests().back().headers.at("range"), "bytes=0-0");
}

TEST_F(PrinterConnection, PassportAndHotendOfAKlipperPrinter) {
  support::FakeMoonraker fake;
  const std::string query =
      "/printer/objects/query?toolhead=max_velocity,max_accel,square_corner_velocity&configfile="
      "settings";
  fake.route("GET", query,
             support::FakeRoute{200, object_reply(json{{"configfile",
                                                        {{"settings",
                                                          {{"extruder10", json::object()},
                                                           {"extruder", json::object()},
                                                           {"extruder1", json::object()}}}}}})
                                         .dump()});
  const std::string id = add(fake.address());
  json passport = result("agent.printer.passport", json{{"printer_id", id}});
  ASSERT_EQ(passport["heads"].size(), 3u);
  EXPECT_EQ(passport["heads"][2]["key"], "t10");
  EXPECT_EQ(passport["hotend_fields"], "not_quillfen");
  EXPECT_EQ(result("agent.printer.passport", json{{"printer_id", id}}), passport);
  EXPECT_EQ(fake.http_requests().size(), 1u);  // cached, and no control-service request

  fake.route("GET", query, support::FakeRoute{403, "{}"});
  EXPECT_EQ(error("agent.printer.passport", json{{"printer_id", id}, {"refresh", true}}),
            "-32053 паспорт не прочитан: принтер не пустил (403 Forbidden) — нужен вход с правами "
            "на чтение");

  EXPECT_EQ(error("agent.printer.set_tool_hotend", json{{"printer_id", id}, {"key", "t05"}}),
            "-32602 invalid params: голова t05 — ждём tN");
  EXPECT_EQ(error("agent.printer.set_tool_hotend", json{{"printer_id", id}, {"key", "t0"}}),
            "-32054 хотэнд хранится в Quillfen, а этот принтер подключён без него");
}

TEST_F(PrinterConnection, FilamentSystemOfAConnectedPrinter) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address());
  EXPECT_EQ(error("agent.printer.filament_system", json{{"printer_id", id}}),
            "-32603 internal: filament system unavailable: printer " + id + " is not connected");

  fake.route("GET", "/printer/objects/list",
             support::FakeRoute{200, R"({"result":{"objects":["multi_color_controller"]}})"});
  fake.route("GET", "/printer/objects/query?configfile=settings",
             support::FakeRoute{200, object_reply(json::object()).dump()});
  const std::string status_query =
      "/printer/objects/query?box_extras&multi_color_controller&save_variables&toolhead";
  fake.route(
      "GET", status_query,
      support::FakeRoute{
          200, object_reply(json{{"multi_color_controller", {{"hardware", {{"box_count", 2}}}}}})
                   .dump()});
  result("agent.printer.connect", json{{"printer_id", id}});
  json got = result("agent.printer.filament_system", json{{"printer_id", id}});
  EXPECT_EQ(got["system"]["kind"], "qidi-box");
  EXPECT_EQ(got["system"]["slots"].size(), 8u);
  EXPECT_FALSE(got["system"].contains("head_numbers_by_slot"));
  EXPECT_EQ(got["state"]["slots"]["slot7"]["presence"], "unknown");
  EXPECT_EQ(got["objects"], json::array({"multi_color_controller"}));
  bool queried = false;
  for (const auto& r : fake.http_requests()) queried |= r.target == status_query;
  EXPECT_TRUE(queried);

  fake.route("GET", "/printer/objects/list",
             support::FakeRoute{200, R"({"result":{"objects":[]}})", "application/json", 7s});
  EXPECT_EQ(error("agent.printer.filament_system", json{{"printer_id", id}}),
            "-32603 internal: filament system unavailable: operation timed out after 6 s");
}

TEST_F(PrinterConnection, HttpsPrinterStaysOnTlsWithCertificateChecks) {
  support::TempDir pki_dir;
  auto pki = support::make_test_pki(pki_dir.path());
  support::FakeMoonraker fake(
      support::FakeMoonraker::Options{read(pki.cert_file), read(pki.key_file), true});
  fake.route("GET", "/server/info", support::FakeRoute{200, R"({"result":{}})"});
  const std::string address = "https://127.0.0.1:" + std::to_string(fake.port());

  // Not trusted: nothing is read in clear, so the key never leaves.
  json probe = result("agent.printer.probe", json{{"address", address}, {"api_key", "secret"}});
  EXPECT_EQ(probe["ok"], false);
  EXPECT_EQ(probe["error"],
            "network: SSL certificate problem: unable to get local issuer certificate");
  const std::string id = add(address);
  result("agent.printer.connect", json{{"printer_id", id}, {"api_key", "secret"}});
  auto refused = wait_event([](const json& s) {
    return s["error_message"].is_string() &&
           s["error_message"].get<std::string>().rfind("ws connect failed: ", 0) == 0;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error_message"],
            "ws connect failed: TLS error: certificate verify failed (SSL routines)");
  EXPECT_TRUE(fake.http_requests().empty());
  EXPECT_TRUE(fake.upgrades().empty());

  // Trusted through SSL_CERT_FILE: the same printer answers over TLS.
  start({{"SSL_CERT_FILE", pki.ca_file}});
  EXPECT_EQ(result("agent.printer.probe", json{{"address", address}, {"api_key", "secret"}})["ok"],
            true);
  result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(wait_event([](const json& s) { return s["state"] == "idle"; }));
  ASSERT_EQ(fake.upgrades().size(), 1u);
  EXPECT_EQ(fake.upgrades()[0].at("x-api-key"), "secret");
}

}  // namespace
}  // namespace printer_connection_test
