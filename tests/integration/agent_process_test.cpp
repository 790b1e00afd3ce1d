#include "support/agent_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/rpc_session.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using support::AgentProcess;
using support::TempDir;

namespace agent_process_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const std::string kOtherUrl = "https://other.example/x";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string read(const fs::path& p) { return support::read_text(p); }

// The one number a query gives, read while no other connection writes; -1 when it fails.
long long count_of(const fs::path& db_file, const std::string& query) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::string refusal(const fs::path& data, long long pid) {
  return "Error: the data folder " + data.string() + " is in use by another agent (process id " +
         std::to_string(pid) + ")\n";
}

TEST(CommandLine, StatusesAndTexts) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string contains;
  };
  const Case cases[] = {
      {{}, 2, false, "Usage: vantrel-slicer-agent"},
      {{"--lumen-url", "x"},
       2,
       false,
       "error: 'vantrel-slicer-agent' requires a subcommand but one was not provided"},
      {{"bogus"}, 2, false, "error: "},
      {{"run", "--no-such-option"}, 2, false, "error: "},
      {{"--version"}, 0, true, "vantrel-slicer-agent 0.1.38\n"},
      {{"--help"}, 0, true, "Print where the agent stores data on this OS"},
      {{"info", "--lumen-url", "no url at all"},
       0,
       true,
       "App data directory: " + (dir.path() / "Vantrel Ruridu").string() + "\n"},
      {{"run", "--lumen-url", kOtherUrl},
       1,
       false,
       "Error: non-default lumen url https://other.example/x requires --accept-new-lumen-url "
       "--i-understand-risk"},
      {{"--accept-new-lumen-url", "run", "--lumen-url", kOtherUrl},
       1,
       false,
       "Error: non-default lumen url https://other.example/x requires"},
      {{"run", "--lumen-url", "https://vantrel.example/x", "--i-understand-risk"},
       1,
       false,
       "Error: non-default lumen url https://vantrel.example/x requires"},
      {{"run", "--lumen-url", "::nope"}, 1, false, "Error: invalid --lumen-url ::nope: "},
  };
  for (const auto& c : cases) {
    auto r = support::run_agent_to_end(kAgent, c.args, support::agent_env(dir));
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_NE(text.find(c.contains), std::string::npos) << joined << "\n" << text;
    EXPECT_TRUE(r.err.starts_with("{") &&
                json::parse(r.err.substr(0, r.err.find('\n')))["fields"]["message"] ==
                    "agent build identity")
        << joined << "\n"
        << r.err;
  }
  // Every invocation logs its build identity first; a failed start leaves no endpoint file.
  EXPECT_FALSE(fs::exists(dir.path() / "Vantrel Ruridu" / "agent.endpoint"));
}

// The database opens while the executable is still being hashed: its failure still comes after
// the build identity, and the start ends before anything is published.
TEST(AgentRun, FailureBesideTheHashComesAfterTheBuildIdentity) {
  TempDir dir;
  fs::path data = dir.path() / "Vantrel Ruridu";
  fs::create_directories(data / "agent.db");
  auto r = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(json::parse(lines.front())["fields"]["message"], "agent build identity");
  const auto at = r.err.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at), "Error: opening the database " + (data / "agent.db").string() +
                                  "\n\nCaused by:\n    unable to open database file\n");
  EXPECT_FALSE(fs::exists(data / "agent.endpoint"));
}

TEST(CommandLine, InfoReportCreatesNothing) {
  TempDir dir;
  auto r = support::run_agent_to_end(kAgent, {"info"}, support::agent_env(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path data = dir.path() / "Vantrel Ruridu";
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("Build: {\"version\":\"0.1.38\",\"revision\":\""));
  EXPECT_TRUE(lines[1].starts_with("Binary: {\"path\":\""));
  EXPECT_EQ(lines[3], "  endpoint file:    " + (data / "agent.endpoint").string());
  EXPECT_EQ(lines[4], "  database:         " + (data / "agent.db").string());
  EXPECT_EQ(lines[7], "  logs/:            " + (data / "logs").string());
  EXPECT_FALSE(fs::exists(data));
  auto first = json::parse(r.err.substr(0, r.err.find('\n')));
  EXPECT_EQ(first["fields"]["message"], "agent build identity");
}

// One agent life: ready, files, the session, the interrupt; then a second start on the same
// (now warm) folder.
TEST(AgentRun, ReadyServesHelloAndShutsDownCleanly) {
  TempDir dir;
  fs::path data = dir.path() / "Vantrel Ruridu";
  fs::path endpoint_path = data / "agent.endpoint";
  std::string first_token;
  {
    AgentProcess agent(
        kAgent, {"run", "--lumen-url", kOtherUrl, "--accept-new-lumen-url", "--i-understand-risk"},
        support::agent_env(dir));
    auto ready = agent.wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent.stderr_text();
    // The path itself, the space kept and no quotes of its own inside the JSON string.
    EXPECT_EQ(ready->at("fields").at("endpoint_path"), endpoint_path.string());
    int port = ready->at("fields").at("port");

    // The endpoint file: five keys in order, private, naming this process and port.
    std::string text = read(endpoint_path);
    std::regex shape(
        "\\{\n  \"port\": (\\d+),\n  \"token\": \"([0-9a-f]{64})\",\n  \"version\": \"0.1.38\",\n"
        "  \"pid\": (\\d+),\n  \"started_at\": \\d+\n\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    EXPECT_EQ(std::stoi(m[1]), port);
    EXPECT_EQ(std::stoi(m[3]), agent.pid());
    // HTTP's and archives' libraries are opened by their first use, not by the start.
    std::ifstream maps(fs::path("/proc") / std::to_string(agent.pid()) / "maps");
    std::stringstream mapped;
    mapped << maps.rdbuf();
    EXPECT_EQ(mapped.str().find("libcurl"), std::string::npos);
    EXPECT_EQ(mapped.str().find("libarchive"), std::string::npos);
    std::string token = m[2];
    first_token = token;
    EXPECT_EQ(mode_of(endpoint_path), 0600u);
    for (const char* sub :
         {"", "jobs", "outbox", "logs", "assistant", "profiles", "state", "keystore"}) {
      EXPECT_EQ(mode_of(data / sub), 0700u) << sub;
    }
    for (auto& entry : fs::recursive_directory_iterator(data)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      }
    }

    support::WsClient ws(static_cast<std::uint16_t>(port));
    EXPECT_EQ(
        ws.call(json::parse(R"({"jsonrpc":"2.0","id":7,"method":"agent.printer.list"})")),
        json::parse(
            R"({"error":{"code":-32001,"message":"not authenticated"},"id":7,"jsonrpc":"2.0"})"));
    EXPECT_EQ(
        ws.call({{"id", 8}, {"method", "hello"}, {"params", {{"token", std::string(64, '0')}}}}),
        json::parse(
            R"({"error":{"code":-32001,"message":"invalid token"},"id":8,"jsonrpc":"2.0"})"));

    ws.send(json{{"id", 9},
                 {"jsonrpc", "2.0"},
                 {"method", "hello"},
                 {"params", {{"token", token}, {"client_id", "ui-test"}}}}
                .dump());
    auto raw = ws.recv();
    ASSERT_TRUE(raw);
    // Keys in ascending byte order at every level.
    EXPECT_TRUE(raw->starts_with(
        R"({"id":9,"jsonrpc":"2.0","result":{"agent_version":"0.1.38","binary_info":{"path":)"))
        << *raw;
    EXPECT_NE(raw->find(R"("build_info":{"built_at_unix":)"), std::string::npos);
    auto result = json::parse(*raw)["result"];
    EXPECT_EQ(result["capabilities"].size(), 21u);
    EXPECT_EQ(result["capabilities"].back(), "idex_dual_extruder");
    EXPECT_EQ(result["pid"], agent.pid());
    EXPECT_EQ(result["session_id"].get<std::string>().size(), 26u);
    EXPECT_EQ(result["binary_info"]["path"], fs::canonical(kAgent).string());

    EXPECT_EQ(
        ws.call({{"id", 10}, {"method", "agent.lumen.auth_begin"}}),
        json::parse(
            R"({"error":{"code":-32601,"message":"not implemented: agent.lumen.auth_begin"},"id":10,"jsonrpc":"2.0"})"));

    // Anything but an upgrade on /rpc, and any other path, is refused by HTTP.
    EXPECT_EQ(support::http_status(static_cast<std::uint16_t>(port), "GET", "/other"), 404);
    EXPECT_EQ(support::http_status(static_cast<std::uint16_t>(port), "POST", "/rpc"), 405);
    EXPECT_EQ(support::http_status(static_cast<std::uint16_t>(port), "GET", "/rpc"), 400);

    agent.signal(SIGINT);
    EXPECT_TRUE(agent.wait_for_log("agent shutting down"));
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(endpoint_path));
  }
  {
    auto env = support::agent_env(dir);
    env["REVAZI_IDEX_DUAL_EXTRUDER_ENABLED"] = " OFF ";
    AgentProcess agent(kAgent, {"run"}, env);
    auto ready = agent.wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent.stderr_text();
    auto file = json::parse(read(endpoint_path));
    EXPECT_NE(file["token"], first_token);
    support::WsClient ws(static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>()));
    auto hello = ws.call({{"id", 1}, {"method", "hello"}, {"params", {{"token", file["token"]}}}});
    EXPECT_EQ(hello["result"]["capabilities"].size(), 20u);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(endpoint_path));
  }
}

// Two agents started together on a fresh folder: before, both became ready, wrote the shipped
// bundle's row twice, and each overwrote the other's endpoint file and presets. Now one runs and
// the other ends at once, naming the folder and the one that runs.
TEST(DataFolderLock, OfTwoStartsAtTheSameInstantOneRuns) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const fs::path data = dir.path() / "Vantrel Ruridu";
    const auto env = support::agent_env(dir);
    std::unique_ptr<AgentProcess> started[2];
    for (auto& agent : started)
      agent = std::make_unique<AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    // The one refused ends without being ready; waiting on it first returns when it ends.
    const bool first_ran =
        started[0]->wait_for_log("agent ready", std::chrono::seconds(60)).has_value();
    AgentProcess& runs = *started[first_ran ? 0 : 1];
    AgentProcess& refused = *started[first_ran ? 1 : 0];
    if (!first_ran) {
      ASSERT_TRUE(runs.wait_for_log("agent ready", std::chrono::seconds(60))) << runs.stderr_text();
    }
    EXPECT_EQ(refused.wait_exit(std::chrono::seconds(60)), 1) << refused.stderr_text();
    const std::string err = refused.stderr_text();
    const auto at = err.rfind("Error: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at), refusal(data, runs.pid()));
    EXPECT_EQ(err.find("agent starting"), std::string::npos) << err;

    EXPECT_EQ(json::parse(read(data / "agent.endpoint"))["pid"], runs.pid());
    runs.signal(SIGTERM);
    ASSERT_EQ(runs.wait_exit(std::chrono::seconds(60)), 0) << runs.stderr_text();
    EXPECT_EQ(count_of(data / "agent.db", "SELECT count(*) FROM bundles"), 1);
    EXPECT_FALSE(fs::exists(data / "agent.endpoint"));
  }
}

// A start refused beside a running agent touches nothing of the folder: what the running one
// is writing (its temporaries), its endpoint file; and the refused one's stop removes nothing.
// The profile probe is refused in the same words.
TEST(DataFolderLock, ARefusedStartTouchesNothing) {
  TempDir dir;
  const fs::path data = dir.path() / "Vantrel Ruridu";
  AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
  ASSERT_TRUE(agent.wait_for_log("agent ready", std::chrono::seconds(60))) << agent.stderr_text();
  const std::string endpoint = read(data / "agent.endpoint");
  // A write of the running agent's in flight, as the atomic writer names it.
  const fs::path writing = data / ("prefs." + std::to_string(agent.pid()) + "-9-0a1b2c3d.json.tmp");
  std::ofstream(writing) << "{";
  fs::path dead_pid_write = data / "agent.999999999-0-ffffffff.endpoint.tmp";
  std::ofstream(dead_pid_write) << "x";

  auto second = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
  EXPECT_EQ(second.status, 1) << second.err;
  const auto at = second.err.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << second.err;
  EXPECT_EQ(second.err.substr(at), refusal(data, agent.pid()));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(dead_pid_write));
  EXPECT_EQ(read(data / "agent.endpoint"), endpoint);

  auto probe = support::run_agent_to_end(PROFILE_PROBE, {data.string(), "summary"}, {});
  EXPECT_EQ(probe.status, 1) << probe.err;
  EXPECT_EQ(json::parse(probe.out),
            (json{{"error",
                   {{"code", -32603},
                    {"message", "the data folder " + data.string() +
                                    " is in use by another agent (process id " +
                                    std::to_string(agent.pid()) + ")"}}}}));

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), 0) << agent.stderr_text();
  EXPECT_FALSE(fs::exists(data / "agent.endpoint"));
}

// The lock is the folder's, not its file's: with the file removed, renamed over or made a FIFO
// under a running agent, a second start is still refused, naming the first, and leaves the
// first's endpoint file as it was (the second took the folder, and removed that file at its stop).
TEST(DataFolderLock, TheLockFileTakenFromUnderTheAgentLetsNoSecondIn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"replaced by a rename",
       [](const fs::path& lock) {
         std::ofstream(lock.string() + ".other") << "1\n";
         fs::rename(lock.string() + ".other", lock);
       }},
      {"made a FIFO",
       [](const fs::path& lock) {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "Vantrel Ruridu";
    AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
    ASSERT_TRUE(agent.wait_for_log("agent ready", std::chrono::seconds(60))) << agent.stderr_text();
    const std::string endpoint = read(data / "agent.endpoint");
    c.change(data / "agent.lock");

    auto second = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
    EXPECT_EQ(second.status, 1) << second.err;
    const auto at = second.err.rfind("Error: ");
    ASSERT_NE(at, std::string::npos) << second.err;
    EXPECT_EQ(second.err.substr(at), refusal(data, agent.pid()));
    EXPECT_EQ(read(data / "agent.endpoint"), endpoint);

    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), 0) << agent.stderr_text();
  }
}

// The endpoint file is removed at the stop only when it is still the one this agent wrote.
TEST(DataFolderLock, TheStopLeavesAnEndpointFileItDidNotWrite) {
  TempDir dir;
  const fs::path data = dir.path() / "Vantrel Ruridu";
  AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
  ASSERT_TRUE(agent.wait_for_log("agent ready", std::chrono::seconds(60))) << agent.stderr_text();
  const std::string other = "{\n  \"port\": 1,\n  \"token\": \"x\"\n}";
  std::ofstream(data / "agent.endpoint", std::ios::trunc) << other;
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), 0) << agent.stderr_text();
  EXPECT_EQ(read(data / "agent.endpoint"), other);
}

// An agent that is the first process of its PID namespace has the same process id at every
// start: its temporaries were kept for ever, judged by a live pid (its own). Every temporary an
// earlier run left goes, whatever pid its name carries.
TEST(DataFolderLock, TemporariesOfARunWithTheSamePidGo) {
  TempDir dir;
  const fs::path data = dir.path() / "Vantrel Ruridu";
  {
    AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
    ASSERT_TRUE(agent.wait_for_log("agent ready", std::chrono::seconds(60))) << agent.stderr_text();
    agent.signal(SIGKILL);
    agent.wait_exit(std::chrono::seconds(60));
  }
  // The pid of the next run is not known before it starts; the test's own and pid 1 are live.
  const std::vector<fs::path> left = {
      data / ("prefs." + std::to_string(::getpid()) + "-3-0a1b2c3d.json.tmp"),
      data / "profiles" / ("settings_schema.1-0-12345678.json.tmp"),
  };
  for (const auto& p : left) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
  ASSERT_TRUE(agent.wait_for_log("agent ready", std::chrono::seconds(60))) << agent.stderr_text();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_NE(agent.stderr_text().find(R"("temporary_files":2)"), std::string::npos)
      << agent.stderr_text();
}

// The "Max open files" line of /proc/<pid>/limits: {soft, hard}.
std::pair<std::string, std::string> open_file_limits(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A TCP connection to 127.0.0.1:`port` that sends nothing; -1 when it could not be made.
int idle_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Started under a small soft limit of descriptors, the agent takes the hard one, and idle
// connections of anyone on the machine, more of them than that small limit, neither keep a
// window out nor leave the agent without descriptors for its own files.
TEST(AgentRun, IdleConnectionsLeaveTheAgentItsDescriptorsAndLetAWindowIn) {
  constexpr rlim_t kSmallLimit = 128;
  constexpr int kIdle = 3 * static_cast<int>(kSmallLimit);
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max < 4 * kSmallLimit) GTEST_SKIP() << "the hard limit of descriptors is too low";
  TempDir dir;
  rlimit small = ours;
  small.rlim_cur = kSmallLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::optional<AgentProcess> agent;
  try {
    agent.emplace(kAgent, std::vector<std::string>{"run"}, support::agent_env(dir));
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &ours);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  auto ready = agent->wait_for_log("agent ready");
  ASSERT_TRUE(ready) << agent->stderr_text();
  const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
  const json token = json::parse(read(support::data_folder(dir) / "agent.endpoint"))["token"];

  auto [soft, hard] = open_file_limits(agent->pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = idle_connection(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  {
    support::RpcSession window(port, token, "ui-window");
    EXPECT_EQ(window.result("agent.prefs.set_language", json{{"language", "pl"}}),
              json({{"language", "pl"}}));
    EXPECT_EQ(json::parse(read(support::data_folder(dir) / "prefs.json"))["language"], "pl");
  }
  for (int fd : idle) ::close(fd);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
}

}  // namespace
}  // namespace agent_process_test
