#pragma once
// The agent as the client error tests see it: the real binary with a fresh data folder, a fake
// NimbusWay service and a fake identity provider on 127.0.0.1, one /rpc session, and an xdg-open
// on the agent's PATH that records the sign-in URL so the test can play the browser.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/folder_watch.hpp"
#include "support/recording_browser.hpp"
#include "support/rpc_session.hpp"

namespace client_errors_test {

namespace fs = std::filesystem;

// The agent these tests run (the panic tests run the one with a failure trigger).
inline const fs::path kAgent = AGENT_EXECUTABLE;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string read(const fs::path& p) { return support::read_text(p); }

class ClientErrorsFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && agent_) std::cerr << "agent log:\n" << agent_->stderr_text();
    session_.reset();
    agent_.reset();
  }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"XDG_DATA_HOME", dir_.path().string()},
            {"VANTREL_AGENT_LOG", ""},
            {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"ROZOVA_RIZADADER_IVARUD_OZ", idp_.client_id()},
            {"VADADA_DEDIDADOZ_OZUDOD", idp_.issuer()},
            {"NIMBUSWAY_BASE_URL", cloud_.base_url()}};
  }

  // extra: variables of this agent's environment beyond env()'s.
  void start(const fs::path& binary, const std::map<std::string, std::string>& extra = {}) {
    session_.reset();
    agent_.reset();
    const support::RecordingBrowser browser(dir_.path(), "opened");  // in bin()
    std::map<std::string, std::string> vars = env();
    for (const auto& [k, v] : extra) vars[k] = v;
    agent_ = std::make_unique<support::AgentProcess>(binary, std::vector<std::string>{"run"}, vars);
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token_ = json::parse(read(data() / "agent.endpoint"))["token"];
    session_ = std::make_unique<support::RpcSession>(port, token_);
  }

  json call(const std::string& method, std::optional<json> params = std::nullopt) {
    return session_->call(method, std::move(params));
  }
  json result(const std::string& method, std::optional<json> params = std::nullopt) {
    return session_->result(method, std::move(params));
  }
  std::string error(const std::string& method, std::optional<json> params = std::nullopt) {
    return session_->error(method, std::move(params));
  }

  // The whole sign-in, the test playing the browser; true once the agent says it is signed in.
  bool sign_in() {
    result("agent.identity.signIn");
    std::string url;
    support::wait_in_folder(dir_.path(), 60s, [&] {
      std::string opened = read(dir_.path() / "opened");
      if (!opened.empty()) url = opened.substr(0, opened.find('\n'));
      return !url.empty();
    });
    if (url.empty()) return false;
    const std::string callback = idp_.authorize(url);
    if (support::browse(callback).status != 200) return false;
    for (int i = 0; i < 500; ++i) {
      if (result("agent.identity.status").value("signedIn", false)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  fs::path outbox() const { return data() / "error-outbox"; }
  void write_outbox(const std::string& name, const std::string& text) {
    fs::create_directories(outbox());
    std::ofstream(outbox() / name) << text;
  }
  // The events waiting in the outbox, read from their files.
  std::vector<json> outbox_events() const {
    std::vector<json> events;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(outbox(), ec)) {
      if (e.path().extension() != ".json") continue;
      std::string text = read(e.path());
      if (!text.empty()) events.push_back(json::parse(text));
    }
    return events;
  }
  // Requests the fake got at `path`, waiting up to `timeout` for the first (uploads start 15 s
  // after the agent).
  std::vector<support::TestHttpRequest> wait_for_requests(const std::string& path,
                                                          std::chrono::seconds timeout = 45s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<support::TestHttpRequest> hits;
      for (auto& r : cloud_.requests()) {
        if (r.path == path) hits.push_back(r);
      }
      if (!hits.empty()) return hits;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  support::TempDir dir_;
  support::FakeIdp idp_{"agent-test-client"};
  support::FakeNimbusWay cloud_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::RpcSession> session_;
  std::string token_;
};

}  // namespace client_errors_test
