// The LAN scan, run where it can do no harm: the agent, the fake printers and the client all
// live in a network namespace the test makes, whose loopback device holds a private /24: every
// address of it is local, so hosts without a printer refuse at once.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/net_namespace.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using support::NetNamespace;

namespace printer_scan_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

std::string read(const fs::path& p) { return support::read_text(p); }

// The agent of one test and its session.
struct Session {
  explicit Session(const fs::path& data_home)
      : agent(kAgent, {"run"}, {{"XDG_DATA_HOME", data_home.string()}, {"VANTREL_AGENT_LOG", ""}}) {
    auto ready = agent.wait_for_log("agent ready");
    if (!ready) throw std::runtime_error("agent did not start: " + agent.stderr_text());
    auto endpoint = json::parse(read(data_home / "Vantrel Ruridu" / "agent.endpoint"));
    rpc = std::make_unique<support::RpcSession>(
        static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>()), endpoint["token"],
        "ui-t", 10s);
  }
  support::AgentProcess agent;
  std::unique_ptr<support::RpcSession> rpc;
};

std::string ns_name(const char* tag) { return fmt::format("vtest-{}-{}", tag, getpid()); }

TEST(PrinterScan, FindsPrintersOfThePrivateNetworkSortedByLastOctet) {
  // The /24 on the loopback device: every address of it is local (no dummy module needed).
  NetNamespace ns(ns_name("scan"), {"ip link set lo up", "ip addr add 10.77.0.1/24 dev lo"});
  if (!ns.ready()) {
    GTEST_SKIP() << "no isolated network namespace here (ip netns add or setns failed, or the "
                    "namespace holds more than its loopback device)";
  }

  auto fake_at = [](const char* host, std::uint16_t port) {
    support::FakeMoonraker::Options o;
    o.host = host;
    o.port = port;
    return std::make_unique<support::FakeMoonraker>(o);
  };
  auto nine = fake_at("10.77.0.9", 7125);
  nine->route("GET", "/server/info",
              support::FakeRoute{200, R"({"result":{"klippy_state":"ready"}})"});
  nine->route("GET", "/printer/info",
              support::FakeRoute{200, R"({"result":{"hostname":"  nine  "}})"});
  auto five = fake_at("10.77.0.5", 80);
  five->route("GET", "/server/info", support::FakeRoute{401, "{}"});
  auto three = fake_at("10.77.0.3", 7125);
  three->route("GET", "/server/info", support::FakeRoute{200, R"({"result":null})"});
  auto web = fake_at("10.77.0.4", 80);  // a web server that is no printer
  web->route("GET", "/server/info", support::FakeRoute{200, "<html></html>", "text/html"});

  support::TempDir dir;
  Session s(dir.path());
  json started = s.rpc->call("agent.printer.scan_lan", json::object())["result"];
  EXPECT_EQ(started["done"], false);
  EXPECT_EQ(started["total"], 253);
  const std::string scan_id = started["scan_id"];

  json status;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    status = s.rpc->call("agent.printer.scan_status", json{{"scan_id", scan_id}})["result"];
  } while (status["done"] != true && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status["done"], true) << status;
  EXPECT_EQ(status["completed"], 253);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["found"],
            json::parse(R"([{"host":"10.77.0.3","name":null,"needs_auth":false,"port":7125},)"
                        R"({"host":"10.77.0.5","name":null,"needs_auth":true,"port":80},)"
                        R"({"host":"10.77.0.9","name":"nine","needs_auth":false,"port":7125}])"));

  json unknown = s.rpc->call("agent.printer.scan_status", json{{"scan_id", "x"}});
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_EQ(unknown["error"]["message"], "invalid params: unknown scan_id: x");
}

TEST(PrinterScan, NoPrivateNetworkIsDoneAtOnce) {
  NetNamespace ns(ns_name("bare"), {"ip link set lo up"});
  if (!ns.ready()) {
    GTEST_SKIP() << "no isolated network namespace here (ip netns add or setns failed, or the "
                    "namespace holds more than its loopback device)";
  }
  support::TempDir dir;
  Session s(dir.path());
  json started = s.rpc->call("agent.printer.scan_lan", json())["result"];
  EXPECT_EQ(started["done"], true);
  EXPECT_EQ(started["total"], 0);
  EXPECT_EQ(started["completed"], 0);
  EXPECT_EQ(started["found"], json::array());
  EXPECT_EQ(started["error"], "no private IPv4 network to scan");
}

}  // namespace
}  // namespace printer_scan_test
