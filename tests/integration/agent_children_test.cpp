// What the agent's children hold. Each way the agent starts a program (the browser opener, the
// slicing daemon) gives the child its standard input, output and error and nothing else of the
// agent's: a browser that outlives the agent must not keep its /rpc port open, nor a daemon its
// connections. The child here is a test program that lists the descriptors it was started with
// and leaves a copy of itself running, holding them, as a browser outlives its opener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/folder_watch.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace agent_children_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const fs::path kReporter = FD_REPORT_TESTING;

struct Report {
  std::map<int, std::string> fds;  // descriptor -> what /proc links it to
  pid_t linger = 0;
};

// The child's report, once it has written it whole (it renames it into place).
std::optional<Report> wait_for_report(const fs::path& file, std::chrono::seconds limit) {
  if (!support::wait_in_folder(file.parent_path(), limit, [&] { return fs::exists(file); })) {
    return std::nullopt;
  }
  Report report;
  std::istringstream lines(support::read_text(file));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (line.starts_with("linger ")) {
      report.linger = std::atoi(line.c_str() + 7);
    } else if (space != std::string::npos) {
      report.fds[std::atoi(line.c_str())] = line.substr(space + 1);
    }
  }
  return report;
}

// True when a connection to 127.0.0.1:port is refused: nothing holds a listener there.
bool refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int error = errno;
  ::close(fd);
  return rc != 0 && error == ECONNREFUSED;
}

// The agent's descriptors beyond 0-2 that are not close-on-exec, each as "<fd> <what it is>".
std::vector<std::string> inheritable(int pid) {
  std::vector<std::string> out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    const std::string fd = e.path().filename().string();
    if (std::atoi(fd.c_str()) <= 2) continue;
    std::istringstream info(support::read_text(proc / "fdinfo" / fd));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & O_CLOEXEC) == 0) {
        std::error_code ec;
        out.push_back(fd + " " + fs::read_symlink(e.path(), ec).string());
      }
    }
  }
  return out;
}

struct Path {
  const char* name;
  // The agent's environment beside its data folder, given the folder of the test's files.
  std::function<std::map<std::string, std::string>(const fs::path&)> env;
  // Makes the agent start the child.
  std::function<void(support::RpcSession&, const fs::path&)> start;
};

// Each path, with the agent holding what it holds in use: its listener, the connection of the
// call, its database and lock, a printer's connections, and for the daemon the pipes of its
// output. The agent's own descriptors are close-on-exec besides.
TEST(AgentChildren, AChildHoldsOnlyItsStandardStreamsAndOutlivesNoneOfThePorts) {
  const Path paths[] = {
      {"the browser opener",
       [](const fs::path& files) {
         fs::create_directories(files / "bin");
         fs::create_symlink(kReporter, files / "bin" / "xdg-open");
         return std::map<std::string, std::string>{
             {"PATH", (files / "bin").string() + ":" + std::getenv("PATH")}};
       },
       [](support::RpcSession& s, const fs::path&) {
         EXPECT_EQ(s.result("agent.system.openUrl", json{{"url", "https://vantrel.example/help"}}),
                   json::parse(R"({"ok":true})"));
       }},
      {"the slicing daemon",
       [](const fs::path&) {
         return std::map<std::string, std::string>{{"VANTREL_DAEMON_PATH", kReporter.string()}};
       },
       [](support::RpcSession& s, const fs::path& files) {
         std::ofstream(files / "cube.stl") << "solid cube\nendsolid cube\n";
         // A slice names its machine: the first shipped one serves.
         const json machines = s.result("preset.list", json{{"scope", "Machine"}});
         ASSERT_FALSE(machines.empty());
         auto r = s.call("agent.slice.file",
                         json{{"input", (files / "cube.stl").string()},
                              {"output", (files / "cube.gcode").string()},
                              {"presets", {{"machine_preset_id", machines[0]["id"]}}}});
         EXPECT_TRUE(r.contains("result")) << r.dump();
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    support::TempDir dir;
    const fs::path files = dir.path() / "files";
    fs::create_directories(files);
    auto env = support::agent_env(dir);
    env["TMPDIR"] = dir.path().string();
    env["FD_REPORT"] = (files / "report").string();
    env["FD_REPORT_LINGER"] = "1";
    for (const auto& [k, v] : path.env(files)) env[k] = v;
    support::AgentProcess agent(kAgent, {"run"}, env);
    auto ready = agent.wait_for_log("agent ready", std::chrono::seconds(60));
    ASSERT_TRUE(ready) << agent.stderr_text();
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    const json token =
        json::parse(support::read_text(support::data_folder(dir) / "agent.endpoint"))["token"];
    {
      support::FakeMoonraker printer;
      support::RpcSession session(port, token);
      const json added =
          session.result("agent.printer.add",
                         json{{"name", "P"}, {"address", printer.address()}, {"kind", "klipper"}});
      session.result("agent.printer.connect", json{{"printer_id", added["id"]}});
      path.start(session, files);
      auto report = wait_for_report(files / "report", std::chrono::seconds(60));
      ASSERT_TRUE(report) << agent.stderr_text();
      std::vector<int> held;
      for (const auto& [fd, what] : report->fds) held.push_back(fd);
      EXPECT_EQ(held, (std::vector<int>{0, 1, 2})) << support::read_text(files / "report");
      ASSERT_GT(report->linger, 0);
      EXPECT_EQ(inheritable(agent.pid()), std::vector<std::string>{});

      agent.signal(SIGTERM);
      EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), 0) << agent.stderr_text();
      // The agent has gone; the copy the child left still runs, and holds no listener of its.
      EXPECT_EQ(::kill(report->linger, 0), 0);
      EXPECT_TRUE(refused(port));
      ::kill(report->linger, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace agent_children_test
