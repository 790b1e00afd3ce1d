// The LAN scan, run where it can do no harm: the agent, the fake printers and the client all
// live in a network namespace the test makes, whose loopback device holds a private /24: every
// address of it is local, so hosts without a printer refuse at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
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

TEST(PrinterScan, AHugeHostNameIsKeptToItsFirst253Bytes) {
  NetNamespace ns(ns_name("name"), {"ip link set lo up", "ip addr add 10.77.0.1/24 dev lo"});
  if (!ns.ready()) GTEST_SKIP() << "no isolated network namespace here";
  support::FakeMoonraker::Options o;
  o.host = "10.77.0.9";
  o.port = 7125;
  support::FakeMoonraker nine(o);
  nine.route("GET", "/server/info", support::FakeRoute{200, R"({"result":{}})"});
  // 252 bytes, then a two-byte character across the bound, then 900 KB more.
  const std::string kept(252, 'n');
  const std::string name = kept + "\u00e9" + std::string(900 * 1024, 'x');
  nine.route("GET", "/printer/info",
             support::FakeRoute{200, R"({"result":{"hostname":")" + name + R"("}})"});
  support::TempDir dir;
  Session s(dir.path());
  const std::string scan_id = s.rpc->call("agent.printer.scan_lan", json())["result"]["scan_id"];
  json status;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    status = s.rpc->call("agent.printer.scan_status", json{{"scan_id", scan_id}})["result"];
  } while (status["done"] != true && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status["done"], true) << status.dump().substr(0, 2000);
  ASSERT_EQ(status["found"].size(), 1u) << status.dump().substr(0, 2000);
  json hit = status["found"][0];
  // The name is compared by its size first: a failure would otherwise print the 900 KB.
  const std::string got = hit["name"].is_string() ? hit["name"].get<std::string>() : "";
  EXPECT_EQ(got.size(), kept.size());
  EXPECT_TRUE(got == kept) << got.substr(0, 300);
  hit.erase("name");
  EXPECT_EQ(hit, json({{"host", "10.77.0.9"}, {"needs_auth", false}, {"port", 7125}}));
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

TEST(PrinterScan, AScanPushedOutByNewerOnesAnswersAsAnIdNeverIssued) {
  NetNamespace ns(ns_name("many"), {"ip link set lo up"});
  if (!ns.ready()) GTEST_SKIP() << "no isolated network namespace here";
  support::TempDir dir;
  Session s(dir.path());
  // Each is done at once: there is nothing to probe here.
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    ids.push_back(s.rpc->call("agent.printer.scan_lan", json())["result"]["scan_id"]);
  }
  for (const std::size_t kept : {std::size_t{1}, std::size_t{64}}) {
    json status = s.rpc->call("agent.printer.scan_status", json{{"scan_id", ids[kept]}});
    EXPECT_EQ(status["result"]["scan_id"], ids[kept]) << status;
  }
  EXPECT_EQ(
      support::error_text(s.rpc->call("agent.printer.scan_status", json{{"scan_id", ids.front()}})),
      "-32602 invalid params: unknown scan_id: " + ids.front());
}

// One port of one address (every address of the namespace's /24 without `host`): accepts, reads
// and never answers, so each probe that reaches it is held until the prober gives up. Keeps, in
// arrival order, the address each connection was made to.
class HoldingServer {
 public:
  explicit HoldingServer(std::uint16_t port, const char* host = nullptr) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host) ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4096) != 0) {
      throw std::runtime_error("holding server: cannot listen");
    }
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Waits until `n` connections have come; false when `limit` passed first.
  bool wait_accepted(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return targets_.size() >= n; });
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept_one();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
          open_.erase(fds[i].fd);
        }
      }
    }
  }
  void accept_one() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    open_.insert(fd);
    {
      std::lock_guard lock(mutex_);
      targets_.emplace_back(text);
    }
    arrived_.notify_all();
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::set<int> open_;  // the serving thread's own
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// Many scans asked at once, on a network whose every host holds its Moonraker port, beside one
// live printer on another port.
struct CrowdedScans {
  static constexpr int kScans = 1000;

  explicit CrowdedScans(const char* tag)
      : ns(ns_name(tag), {"ip link set lo up", "ip addr add 10.77.0.1/24 dev lo"}) {
    if (!ns.ready()) return;
    holder = std::make_unique<HoldingServer>(7125);
    support::FakeMoonraker::Options o;
    o.host = "10.77.0.9";
    o.port = 8125;
    live = std::make_unique<support::FakeMoonraker>(o);
    live->route("GET", "/server/info",
                support::FakeRoute{200, R"({"result":{"klippy_state":"ready"}})"});
    session = std::make_unique<Session>(dir.path());
  }

  // Asks for every scan before reading any answer; the answers in order.
  std::vector<json> start_scans() {
    std::vector<int> ids;
    for (int i = 0; i < kScans; ++i) ids.push_back(session->rpc->send("agent.printer.scan_lan"));
    std::vector<json> answers;
    for (int id : ids) answers.push_back(session->rpc->reply(id)["result"]);
    return answers;
  }

  NetNamespace ns;
  std::unique_ptr<HoldingServer> holder;
  std::unique_ptr<support::FakeMoonraker> live;
  support::TempDir dir;
  std::unique_ptr<Session> session;
};

TEST(PrinterScan, ScansAskedTogetherProbeOneAtATimeBehindThePrintersOwnCalls) {
  CrowdedScans c("crowd");
  if (!c.ns.ready()) GTEST_SKIP() << "no isolated network namespace here";
  auto answers = c.start_scans();
  std::set<std::string> ids;
  for (const auto& a : answers) {
    ASSERT_EQ(a["done"], false) << a;
    EXPECT_EQ(a["total"], 253);
    EXPECT_EQ(a["found"], json::array());
    EXPECT_EQ(a["error"], nullptr);
    ids.insert(a["scan_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), answers.size());

  // Two hosts per worker of one scan. Were more scans probing, their workers would ask the
  // first hosts again.
  ASSERT_TRUE(c.holder->wait_accepted(64, 60s));
  auto targets = c.holder->targets();
  targets.resize(64);
  EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), 64u)
      << json(targets).dump();

  // The scans' probes are held; the printer's own call is answered meanwhile.
  json probe = c.session->rpc->call("agent.printer.probe", json{{"address", "10.77.0.9:8125"}});
  EXPECT_EQ(probe["result"]["ok"], true) << probe;
  EXPECT_EQ(probe["result"]["klippy_state"], "ready") << probe;

  // The last scan asked waits for its turn: registered, nothing probed yet.
  json last = c.session->rpc->call("agent.printer.scan_status",
                                   json{{"scan_id", answers.back()["scan_id"]}})["result"];
  EXPECT_EQ(last["done"], false) << last;
  EXPECT_EQ(last["completed"], 0) << last;
  EXPECT_EQ(last["total"], 253) << last;
}

TEST(PrinterScan, ScansAskedWhileOneRunsShareOneRunAfterIt) {
  NetNamespace ns(ns_name("turn"), {"ip link set lo up", "ip addr add 10.77.0.1/24 dev lo"});
  if (!ns.ready()) GTEST_SKIP() << "no isolated network namespace here";
  // One host held keeps a scan running until the agent gives that probe up.
  HoldingServer slow(7125, "10.77.0.200");
  support::FakeMoonraker::Options o;
  o.host = "10.77.0.9";
  o.port = 7125;
  support::FakeMoonraker nine(o);
  nine.route("GET", "/server/info", support::FakeRoute{200, R"({"result":{}})"});
  support::TempDir dir;
  Session s(dir.path());

  std::vector<int> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(s.rpc->send("agent.printer.scan_lan"));
  std::vector<std::string> ids;
  for (int id : asked) {
    json started = s.rpc->reply(id)["result"];
    EXPECT_EQ(started["done"], false) << started;
    EXPECT_EQ(started["completed"], 0) << started;
    ids.push_back(started["scan_id"]);
  }
  const json hit =
      json::parse(R"([{"host":"10.77.0.9","name":null,"needs_auth":false,"port":7125}])");
  for (const auto& id : ids) {
    json status;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      status = s.rpc->call("agent.printer.scan_status", json{{"scan_id", id}})["result"];
      if (status["done"] == true || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(status["done"], true) << status;
    EXPECT_EQ(status["completed"], 253) << status;
    EXPECT_EQ(status["found"], hit) << status;
  }
  // The first scan, then one run for the two asked while it ran.
  EXPECT_EQ(slow.targets().size(), 2u);
  auto asked_nine = nine.http_requests();
  EXPECT_EQ(std::count_if(asked_nine.begin(), asked_nine.end(),
                          [](const auto& r) { return r.target == "/server/info"; }),
            2);
  EXPECT_NE(ids[1], ids[2]);
}

TEST(PrinterScan, StopEndsTheScansThatRunAndWait) {
  CrowdedScans c("stop");
  if (!c.ns.ready()) GTEST_SKIP() << "no isolated network namespace here";
  c.start_scans();
  ASSERT_TRUE(c.holder->wait_accepted(32, 60s));
  c.session->rpc.reset();
  c.session->agent.signal(SIGTERM);
  auto status = c.session->agent.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop";
  EXPECT_EQ(*status, 0) << c.session->agent.stderr_text();
  // The transfers ended at the stop settled within its limit: no scan kept asking for more.
  EXPECT_EQ(c.session->agent.stderr_text().find("HTTP transfers still ending at shutdown"),
            std::string::npos)
      << c.session->agent.stderr_text();
}

}  // namespace
}  // namespace printer_scan_test
