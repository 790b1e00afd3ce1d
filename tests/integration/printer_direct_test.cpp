// Printers are reached directly whatever the proxy variables say. The agent, fake printers on
// 100.64/10 (the range of the maker's VPN printers, which no list of private ranges names) and on
// 198.18/15 (no private range at all), and a stand-in proxy on 127.0.0.1 that answers every
// request as a printer would all live in a network namespace the test makes, whose loopback
// device holds both /24s: every other host of them refuses at once.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "identity/config.hpp"
#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/http_test_server.hpp"
#include "support/net_namespace.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace printer_direct_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

// What the stand-in saw, one line each: "METHOD target".
std::vector<std::string> seen(const support::HttpTestServer& proxy) {
  std::vector<std::string> lines;
  for (const auto& r : proxy.received()) lines.push_back(r.method + " " + r.target);
  return lines;
}

// The lines of it bound for the printers' networks ("GET http://100.64.7.9:7125/...", or a
// CONNECT to one of their hosts). The agent's own cloud calls at start may pass the stand-in too.
std::vector<std::string> printer_bound(const support::HttpTestServer& proxy) {
  std::vector<std::string> lines = seen(proxy);
  std::erase_if(lines, [](const std::string& l) {
    return l.find("100.64.7.") == l.npos && l.find("198.18.7.") == l.npos;
  });
  return lines;
}

// "METHOD target" of every request a fake printer received.
std::set<std::string> asked(const support::FakeMoonraker& printer) {
  std::set<std::string> lines;
  for (const auto& r : printer.http_requests()) lines.insert(r.method + " " + r.target);
  return lines;
}

std::unique_ptr<support::FakeMoonraker> printer_at(const char* host) {
  support::FakeMoonraker::Options o;
  o.host = host;
  o.port = 7125;
  auto fake = std::make_unique<support::FakeMoonraker>(o);
  fake->route("GET", "/server/info",
              support::FakeRoute{200, R"({"result":{"klippy_state":"ready"}})"});
  fake->route("GET", "/printer/info", support::FakeRoute{200, R"({"result":{"hostname":"nine"}})"});
  return fake;
}

TEST(PrintersDirect, NoPrinterTrafficMeetsTheProxyWhileSignInDoes) {
  support::NetNamespace ns(fmt::format("vtest-direct-{}", getpid()),
                           {"ip link set lo up", "ip addr add 100.64.7.1/24 dev lo",
                            "ip addr add 198.18.7.1/24 dev lo"});
  if (!ns.ready()) GTEST_SKIP() << "no isolated network namespace here";

  // Were a probe to reach it, every host would look like a printer that needs no key.
  support::HttpTestServer proxy([](const support::TestHttpRequest&) {
    support::TestHttpResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"result":{"klippy_state":"shutdown","hostname":"proxy"}})";
    return r;
  });
  // Found by the scan, and checked as a window checks an address and a camera before saving.
  auto scanned = printer_at("100.64.7.9");
  scanned->route("HEAD", "/webcam", support::FakeRoute{200, "", "image/jpeg"});
  // Connected and printed to (one on 100.64/10 would be the maker's, reached signed in).
  auto connected = printer_at("198.18.7.9");
  connected->route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  connected->subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));

  support::TempDir dir;
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()},
                                         {"VANTREL_AGENT_LOG", ""},
                                         {"TMPDIR", dir.path().string()},
                                         {"http_proxy", via},
                                         {"https_proxy", via},
                                         {"HTTPS_PROXY", via},
                                         {"ALL_PROXY", via},
                                         {"all_proxy", via},
                                         {"no_proxy", ""},
                                         {"NO_PROXY", ""},
                                         {identity::kIssuerVariable, "http://idp.example"},
                                         {"NIMBUSWAY_BASE_URL", "http://cloud.example"}};
  support::AgentProcess agent(kAgent, {"run"}, env);
  auto ready = agent.wait_for_log("agent ready");
  ASSERT_TRUE(ready) << agent.stderr_text();
  const json endpoint =
      json::parse(support::read_text(dir.path() / "Vantrel Ruridu" / "agent.endpoint"));
  support::RpcSession rpc(static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>()),
                          endpoint["token"], "ui-t", 30s);

  // The scan: the one printer of its network, by its own answers.
  const std::string scan_id = rpc.result("agent.printer.scan_lan")["scan_id"];
  json status;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    status = rpc.result("agent.printer.scan_status", json{{"scan_id", scan_id}});
  } while (status["done"] != true && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status["done"], true) << status;
  EXPECT_EQ(status["total"], 253);
  EXPECT_EQ(status["found"],
            json::parse(R"([{"host":"100.64.7.9","name":"nine","needs_auth":false,"port":7125}])"))
      << status.dump().substr(0, 1000);

  // The checks of an address and a camera.
  EXPECT_EQ(
      rpc.result("agent.printer.probe", json{{"address", scanned->address()}})["klippy_state"],
      "ready");
  EXPECT_EQ(rpc.result("agent.printer.probe_camera",
                       json{{"url", "http://" + scanned->address() + "/webcam"}}),
            json({{"ok", true},
                  {"content_type", "image/jpeg"},
                  {"http_status", 200},
                  {"error", nullptr}}));
  EXPECT_EQ(asked(*scanned),
            std::set<std::string>({"GET /server/info", "GET /printer/info", "HEAD /webcam"}));

  // The connection, a filament-system read and an upload.
  const std::string id = rpc.result(
      "agent.printer.add",
      json{{"name", "Nine"}, {"address", connected->address()}, {"kind", "klipper"}})["id"];
  rpc.result("agent.printer.connect", json{{"printer_id", id}});
  ASSERT_TRUE(connected->wait_until([](const auto& f) { return f.subscribe_count() > 0; }, 30s));
  rpc.call("agent.printer.filament_system", json{{"printer_id", id}});
  const std::string gcode = "G28\nG1 X10\n";
  rpc.result("agent.print.submit",
             json{{"printer_id", id}, {"gcode_contents", gcode}, {"remote_name", "nine.gcode"}});
  auto uploaded = [&](const support::FakeMoonraker& f) {
    for (const auto& r : f.http_requests()) {
      if (r.target == "/server/files/upload" && r.complete && r.form().size() == 2 &&
          r.form()[1].data == gcode) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(connected->wait_until(uploaded, 30s)) << json(seen(proxy)).dump();
  EXPECT_TRUE(asked(*connected).contains("GET /printer/objects/list"));
  EXPECT_EQ(printer_bound(proxy), std::vector<std::string>{});

  // Sign-in is no printer: its discovery goes through the proxy, which alone can reach the
  // provider (the name never resolves here).
  rpc.call("agent.identity.signIn");
  const std::string discovery = "GET http://idp.example/.well-known/openid-configuration";
  EXPECT_TRUE(support::HttpTestServer::wait_until(
      [&] {
        auto lines = seen(proxy);
        return std::find(lines.begin(), lines.end(), discovery) != lines.end();
      },
      30s))
      << json(seen(proxy)).dump();
}

}  // namespace
}  // namespace printer_direct_test
