/*
 * The constructor does the whole start-up and returns only once sign-in has succeeded. It puts a
 * fake xdg-open first on the agent's PATH, learns the port from the ready log line and the token
 * from the endpoint file, and opens the chat session with both. The sign-in link then travels from
 * the agent through the fake opener into a text file, where the constructor picks it up and plays
 * the browser.
 */
#pragma once
// The real agent for the assistant benchmarks: started against the identity and NimbusWay fakes
// on 127.0.0.1 and signed in through the fake browser, with a chat session open. BENCH_AGENT
// names another agent binary to measure (an older build, say).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/rpc_session.hpp"

namespace bench {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// Taken by value because it is sorted here. The picks are plain indexes without interpolation: 200
// samples give places 100 and 198, a single sample gives place 0 for both, and no samples give
// zeros.
inline Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SignedInAgent {
 public:
  SignedInAgent() {
    namespace fs = std::filesystem;
    const fs::path bin = dir_.path() / "bin";
    const fs::path opened = dir_.path() / "opened.txt";
    fs::create_directories(bin);
    {
      // The inner block closes the script before the agent can run it; Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream out(bin / "xdg-open");
      out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const char* other = std::getenv("BENCH_AGENT");
    // An empty BENCH_AGENT counts as unset.
    const fs::path binary = other && *other ? fs::path(other) : fs::path(AGENT_EXECUTABLE);
    agent_ = std::make_unique<support::AgentProcess>(
        binary, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{
            {"XDG_DATA_HOME", dir_.path().string()},
            {"VANTREL_AGENT_LOG", ""},
            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"ROZOVA_RIZADADER_IVARUD_OZ", idp_.client_id()},
            {"VADADA_DEDIDADOZ_OZUDOD", idp_.issuer()},
            {"NIMBUSWAY_BASE_URL", cloud_.base_url() + "/"}});
    auto ready = agent_->wait_for_log("agent ready");
    if (!ready) throw std::runtime_error("the agent did not start");
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token_ = nlohmann::json::parse(
        read_whole_file(dir_.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
    chat_ = std::make_unique<support::RpcSession>(port_, token_, "ui-chat");
    chat_->call("agent.identity.signIn");
    std::string url;
    // The file is missing until the agent calls xdg-open. A missing file reads as an empty string,
    // so the loop keeps polling.
    while (url.empty()) {
      std::istringstream in(read_whole_file(opened));
      std::getline(in, url);
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    support::browse(idp_.authorize(url));
    if (chat_->next("agent.identity.event").value("kind", "") != "signed_in") {
      throw std::runtime_error("the agent did not sign in");
    }
  }

  support::FakeNimbusWay& cloud() { return cloud_; }
  support::RpcSession& chat() { return *chat_; }
  std::uint16_t port() const { return port_; }
  const nlohmann::json& token() const { return token_; }
  int pid() const { return agent_->pid(); }

 private:
  // Members are destroyed in reverse order: the chat session first, then the agent, and only then
  // its data folder and the fakes it talks to.
  support::FakeIdp idp_{"bench-client"};
  support::FakeNimbusWay cloud_;
  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::uint16_t port_ = 0;
  nlohmann::json token_;
  std::unique_ptr<support::RpcSession> chat_;
};

}  // namespace bench
