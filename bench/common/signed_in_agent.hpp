#pragma once
// The real agent binary with a fresh data folder, signed in against a fake identity provider and
// a fake NimbusWay service on 127.0.0.1; the benchmark plays the browser through an xdg-open
// recorder first on the agent's PATH. Needs agent_test_support and AGENT_EXECUTABLE; BENCH_AGENT
// names another agent binary to measure instead (an older build, say).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/recording_browser.hpp"
#include "support/rpc_session.hpp"

namespace bench {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

inline Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

struct SignedInAgent {
  support::FakeIdp idp{"bench-client"};
  support::FakeNimbusWay cloud;
  support::TempDir dir;
  std::unique_ptr<support::AgentProcess> process;
  std::uint16_t port = 0;
  nlohmann::json token;
  // The session that signed in ("ui-chat"); it sends the turns.
  std::unique_ptr<support::RpcSession> chat;

  SignedInAgent() {
    namespace fs = std::filesystem;
    const support::RecordingBrowser browser(dir.path());
    const fs::path& opened = browser.opened;
    const char* other = std::getenv("BENCH_AGENT");
    const fs::path binary = other && *other ? fs::path(other) : fs::path(AGENT_EXECUTABLE);
    process = std::make_unique<support::AgentProcess>(
        binary, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", dir.path().string()},
                                           {"VANTREL_AGENT_LOG", ""},
                                           {"PATH", browser.path()},
                                           {"ROZOVA_RIZADADER_IVARUD_OZ", idp.client_id()},
                                           {"VADADA_DEDIDADOZ_OZUDOD", idp.issuer()},
                                           {"NIMBUSWAY_BASE_URL", cloud.base_url() + "/"}});
    auto ready = process->wait_for_log("agent ready");
    if (!ready) throw std::runtime_error("the agent did not start: " + process->stderr_text());
    port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token = nlohmann::json::parse(
        support::read_text(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];

    chat = std::make_unique<support::RpcSession>(port, token, "ui-chat");
    chat->call("agent.identity.signIn");
    std::string url;
    for (int i = 0; i < 2000 && url.empty(); ++i) {
      std::istringstream in(support::read_text(opened));
      std::getline(in, url);
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    support::browse(idp.authorize(url));
    if (chat->next("agent.identity.event").value("kind", "") != "signed_in") {
      throw std::runtime_error("the sign-in did not finish");
    }
  }
};

}  // namespace bench
