// The agent's stop while clients still call: the real binary, stopped by SIGTERM while windows
// keep asking it to connect a printer, round after round. Every stop ends with exit status 0.
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace agent_stop_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;

// A crash at the stop needed a few rounds to show (it came in about one stop in ten); each round
// is a fresh agent.
constexpr int kRounds = 24;
constexpr int kCallers = 3;

TEST(AgentStop, AStopWhileClientsKeepConnectingPrintersExitsCleanly) {
  support::FakeMoonraker printer;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    support::TempDir dir;
    auto env = support::agent_env(dir);
    support::AgentProcess agent(kAgent, {"run"}, env);
    auto ready = agent.wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent.stderr_text();
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    const json token =
        json::parse(support::read_text(support::data_folder(dir) / "agent.endpoint"))["token"];
    std::string printer_id;
    {
      support::RpcSession setup(port, token, "ui-setup", 10s);
      printer_id = setup.result(
          "agent.printer.add",
          json{{"name", "P"}, {"address", printer.address()}, {"kind", "klipper"}})["id"];
    }

    // Each caller connects the printer again as soon as the last connect is answered, until the
    // agent ends its connection.
    std::atomic<int> answered{0};
    std::atomic<int> calling{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        support::RpcSession rpc(port, token, "ui-caller-" + std::to_string(i), 10s);
        calling.fetch_add(1);
        for (;;) {
          json reply = rpc.call("agent.printer.connect", json{{"printer_id", printer_id}});
          if (reply.contains("error") && reply["error"]["code"] == 0) return;  // ended
          answered.fetch_add(1);
        }
      });
    }
    while (calling.load() < kCallers || answered.load() < 4 * kCallers) {
      std::this_thread::yield();
    }
    agent.signal(SIGTERM);
    auto status = agent.wait_exit(60s);
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop";
    ASSERT_EQ(*status, 0) << agent.stderr_text();
    // The connections were ended before the services stopped, not left to the runtime's end.
    EXPECT_EQ(agent.stderr_text().find("RPC connections still ending at shutdown"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace agent_stop_test
