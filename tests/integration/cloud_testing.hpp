#pragma once
// The sign-in and cloud fixture the cloud tests share: the real agent binary with a fresh data
// folder, a fake identity provider and a fake NimbusWay service on 127.0.0.1, an xdg-open
// recorder first on the agent's PATH, and the test itself as the browser.
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/folder_watch.hpp"
#include "support/rpc_session.hpp"

namespace cloud_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline const fs::path kAgent = AGENT_EXECUTABLE;

inline std::string read(const fs::path& p) { return support::read_text(p); }

using Page = support::BrowsedPage;
using support::browse;  // the browser following a redirect to the agent's loopback listener

using Session = support::RpcSession;  // one /rpc session after hello

class IdentityCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    record_ = dir_.path() / "opened.txt";
    browser(true);
    start();
  }
  void TearDown() override {
    if (HasFailure() && agent_) std::cerr << "agent log:\n" << agent_->stderr_text();
    sessions_.clear();
    agent_.reset();
  }

  // An xdg-open on the agent's PATH that records its arguments and succeeds, or fails.
  void browser(bool works) {
    std::ofstream out(bin_ / "xdg-open");
    out << "#!/bin/sh\n";
    if (works) {
      out << "echo \"$#\" >> '" << record_.string() << "'\n";
      out << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_.string() << "'; done\n";
      out << "exit 0\n";
    } else {
      out << "echo 'no browser' >&2\nexit 3\n";
    }
    out.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  // The identity provider the agent is pointed at.
  virtual std::string issuer() { return idp_.issuer(); }
  virtual std::string client_id() { return idp_.client_id(); }

  // How the agent is run (a test may wrap the binary) and what it finds in its environment
  // besides the fixture's own variables.
  virtual std::pair<fs::path, std::vector<std::string>> agent_command() {
    return {kAgent, {"run"}};
  }
  virtual std::map<std::string, std::string> extra_env() { return {}; }

  void start() {
    sessions_.clear();
    agent_.reset();
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"XDG_DATA_HOME", dir_.path().string()},
        {"VANTREL_AGENT_LOG", ""},
        {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"ROZOVA_RIZADADER_IVARUD_OZ", client_id()},
        {"VADADA_DEDIDADOZ_OZUDOD", issuer()},
        {"NIMBUSWAY_BASE_URL", cloud_.base_url() + "/"}};
    env.merge(extra_env());
    auto [binary, args] = agent_command();
    agent_ = std::make_unique<support::AgentProcess>(binary, args, env);
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    token_ = json::parse(read(data() / "agent.endpoint"))["token"];
  }
  Session& session() {
    if (sessions_.empty()) sessions_.push_back(std::make_unique<Session>(port_, token_));
    return *sessions_.front();
  }
  Session& another_session() {
    sessions_.push_back(std::make_unique<Session>(port_, token_));
    return *sessions_.back();
  }
  // `method` called at the same moment on `n` fresh sessions; the replies, in session order.
  std::vector<json> call_at_once(int n, const std::string& method) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < n; ++i) sessions.push_back(std::make_unique<Session>(port_, token_));
    std::vector<std::future<json>> calls;
    for (auto& each : sessions) {
      Session* p = each.get();
      calls.push_back(std::async(std::launch::async, [p, method] { return p->call(method); }));
    }
    std::vector<json> replies;
    for (auto& c : calls) replies.push_back(c.get());
    return replies;
  }
  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }

  // The URLs xdg-open was called with (each call: its argument count, then the arguments).
  std::vector<std::vector<std::string>> opened() {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read(record_));
    std::string line;
    while (std::getline(in, line)) {
      const int n = std::stoi(line);
      std::vector<std::string> args;
      for (int i = 0; i < n && std::getline(in, line); ++i) args.push_back(line);
      calls.push_back(std::move(args));
    }
    return calls;
  }
  std::string wait_for_url(std::size_t calls = 1) {
    std::string url;
    support::wait_in_folder(record_.parent_path(), 60s, [&] {
      auto o = opened();
      if (o.size() >= calls && !o[calls - 1].empty()) url = o[calls - 1][0];
      return !url.empty();
    });
    return url;
  }

  // The whole sign-in, the test playing the browser.
  void sign_in(const std::string& accept_language = "") {
    const std::size_t before = opened().size();
    auto reply = session().result("agent.identity.signIn");
    ASSERT_EQ(reply["joined"], false) << reply;
    const std::string url = wait_for_url(before + 1);
    ASSERT_FALSE(url.empty());
    const std::string callback = idp_.authorize(url);
    ASSERT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
    last_page_ = browse(callback, accept_language);
    json event = session().next("agent.identity.event");
    ASSERT_EQ(event["kind"], "signed_in") << event;
  }

  support::TempDir dir_;
  fs::path bin_, record_;
  support::FakeIdp idp_{"agent-test-client"};
  support::FakeNimbusWay cloud_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::uint16_t port_ = 0;
  std::string token_;
  Page last_page_;
};

}  // namespace cloud_test
