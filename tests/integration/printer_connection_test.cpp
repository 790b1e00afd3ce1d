// Live printer connections as the slicer interface sees them: the real agent binary, a fresh data
// folder, the fake Moonraker on 127.0.0.1 and one WebSocket session after hello.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrinterConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<support::AgentProcess>(
        kAgent, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"VANTREL_AGENT_LOG", ""}});
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    ws_ = std::make_unique<support::WsClient>(port_, "/rpc", 10s);
    auto endpoint = json::parse(read(data() / "agent.endpoint"));
    json hello = call("hello", json{{"token", endpoint["token"]}, {"client_id", "ui-t"}});
    ASSERT_TRUE(hello.contains("result")) << hello;
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }

  // The reply to one call; notifications that arrive meanwhile are kept for `wait_event`.
  json call(const std::string& method, json params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    ws_->send(request.dump());
    for (;;) {
      auto text = ws_->recv();
      if (!text) return json{{"error", "no reply"}};
      json message = json::parse(*text);
      if (message.contains("id") && message["id"] == id_) return message;
      events_.push_back(std::move(message));
    }
  }
  json result(const std::string& method, json params) {
    json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method, json params) {
    json reply = call(method, std::move(params));
    if (!reply.contains("error")) return "no error: " + reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  // The first printer status notification (kept or still to come) that satisfies `pred`.
  std::optional<json> wait_event(const std::function<bool(const json&)>& pred) {
    for (;;) {
      while (!events_.empty()) {
        json e = std::move(events_.front());
        events_.pop_front();
        if (e.value("method", "") == "agent.printer.status_event" && pred(e["params"])) {
          return e["params"];
        }
      }
      auto text = ws_->recv();
      if (!text) return std::nullopt;
      events_.push_back(json::parse(*text));
    }
  }

  std::string add(const std::string& address, const std::string& kind = "klipper") {
    return result("agent.printer.add",
                  json{{"name", "B"}, {"address", address}, {"kind", kind}})["id"];
  }

  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::uint16_t port_ = 0;
  std::unique_ptr<support::WsClient> ws_;
  int id_ = 0;
  std::deque<json> events_;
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
  EXPECT_EQ(subscribe["params"]["objects"].size(), 11u);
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
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.open_sockets() == 1; }));

  // The printer drops the socket: the windows hear it, and the agent comes back by itself.
  fake.close_sockets();
  ASSERT_TRUE(wait_event(
      [](const json& s) { return s["error_message"] == "connection lost; reconnecting…"; }));
  EXPECT_TRUE(fake.wait_until([](const auto& f) { return f.subscribe_count() == 3; }, 5s));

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
  EXPECT_EQ((*failed)["state"], "error");
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], true);
  EXPECT_EQ(agent_->stderr_text().find("wrong"), std::string::npos);
}

TEST_F(PrinterConnection, VpnPrinterWithoutIdentityIsRefusedBeforeAnythingIsSent) {
  support::FakeMoonraker fake;
  const std::string id = add(fake.address(), "vantrel");
  EXPECT_EQ(error("agent.printer.connect", json{{"printer_id", id}, {"api_key", "k9"}}),
            "-32603 internal: Vantrel printer needs Authentik identity, but the agent has none "
            "configured");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake.upgrades().empty());
  EXPECT_TRUE(fake.http_requests().empty());
  EXPECT_EQ(result("agent.printer.list", json())["printers"][0]["connected"], false);
  EXPECT_EQ(error("agent.printer.connect", json{{"printer_id", "nobody"}}),
            "-33001 not found: nobody");
}

}  // namespace
