// The agent on a small volume filled to the brim: its data folder is a 4 MB tmpfs in a mount
// namespace of the test's own, so the machine's disks are never filled.
#include <signal.h>
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/private_tmpfs.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using support::AgentProcess;

namespace small_volume_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const std::string kShippedProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Writes `file` until the volume has no byte left.
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string block(64 * 1024, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

class SmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpfs_ = std::make_unique<support::PrivateTmpfs>(volume(), "size=4m,mode=0700");
    if (!tmpfs_->refused().empty()) GTEST_SKIP() << tmpfs_->refused();
  }
  fs::path volume() const { return scratch_.path() / "volume"; }
  fs::path data() const { return volume() / "Vantrel Ruridu"; }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", volume().string()},
            {"TMPDIR", scratch_.path().string()},
            {"VANTREL_AGENT_LOG", ""}};
  }
  // The agent once ready, or none (the reason added as a failure).
  std::unique_ptr<AgentProcess> start() {
    auto agent = std::make_unique<AgentProcess>(kAgent, std::vector<std::string>{"run"}, env());
    ready_ = agent->wait_for_log("agent ready", std::chrono::seconds(60));
    if (ready_) return agent;
    ADD_FAILURE() << agent->stderr_text();
    return nullptr;
  }
  std::unique_ptr<support::RpcSession> session() const {
    const auto endpoint = json::parse(support::read_text(data() / "agent.endpoint"));
    return std::make_unique<support::RpcSession>(
        static_cast<std::uint16_t>(ready_->at("fields").at("port").get<int>()), endpoint["token"]);
  }
  static void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), 0) << agent.stderr_text();
  }

  support::TempDir scratch_;
  std::unique_ptr<support::PrivateTmpfs> tmpfs_;
  std::optional<json> ready_;
};

// The write-ahead log took what the database was given (a first start's seeding, then the
// user's changes) and was written into the file only at some 4 MB: all of a small volume, the
// file itself one page. Once the user had filled the volume and freed 1 MB, the stop's
// checkpoint took that space and could not finish, and the next start failed. Now the log is
// written into the file as the agent goes and given back after the start, and the start after a
// full volume comes up with every change the agent acknowledged.
TEST_F(SmallVolume, TheLogKeepsNoSpaceTheDatabaseHasNot) {
  auto agent = start();
  ASSERT_TRUE(agent);
  EXPECT_LE(size_of(data() / "agent.db-wal"), 256u * 1024) << size_of(data() / "agent.db");
  // Changes until the volume is full: each one rows of the history and a rewrite of the preset.
  auto rpc = session();
  ASSERT_TRUE(rpc->call("preset.activate", json{{"scope", "Process"}, {"id", kShippedProcess}})
                  .contains("result"));
  int acknowledged = 0;
  std::string fork;
  for (int i = 0; i < 4000; ++i) {
    auto r = rpc->call("setting.set",
                       json{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 2 + i % 7}});
    if (!r.contains("result")) break;
    acknowledged = 2 + i % 7;
    fork = r["result"]["preset_id"];
  }
  ASSERT_NE(acknowledged, 0);
  EXPECT_LE(size_of(data() / "agent.db-wal"), 512u * 1024) << size_of(data() / "agent.db");
  const fs::path filler = volume() / "filler";
  fill(filler);
  fs::resize_file(filler, size_of(filler) - std::min<std::uintmax_t>(size_of(filler), 1u << 20));
  rpc.reset();
  stop(*agent);
  auto again = start();
  ASSERT_TRUE(again);
  const auto file =
      json::parse(support::read_text(data() / "profiles" / "user" / "process" / (fork + ".json")),
                  nullptr, false);
  ASSERT_TRUE(file.is_object()) << fork;
  EXPECT_EQ(file["values"]["wall_loops"], acknowledged) << file;
  stop(*again);
}

// A start on a full volume fails with SQLite's "disk I/O error", as it says; the log says what
// the system said under it.
TEST_F(SmallVolume, AStartOnAFullVolumeNamesTheCauseInTheLog) {
  {
    auto agent = start();
    ASSERT_TRUE(agent);
    stop(*agent);
  }
  fill(volume() / "filler");
  auto r = support::run_agent_to_end(kAgent, {"run"}, env());
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at), "Error: opening the database " + (data() / "agent.db").string() +
                                  "\n\nCaused by:\n    disk I/O error\n");
  std::optional<json> line;
  std::istringstream lines(r.err);
  for (std::string text; !line && std::getline(lines, text);) {
    auto j = json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("fields") &&
        j["fields"].value("message", "") == "database: opening failed") {
      line = j;
    }
  }
  ASSERT_TRUE(line) << r.err;
  EXPECT_EQ(line->value("level", ""), "ERROR") << line->dump();
  EXPECT_EQ(line->at("fields"), (json{{"message", "database: opening failed"},
                                      {"path", (data() / "agent.db").string()},
                                      {"error", "disk I/O error"},
                                      {"cause", "No space left on device"}}));
}

// Three open print-log captures took the agent's own log of failing calls until the volume had
// no byte left; the next start then failed "No space left on device". Captures now stop
// before the volume's reserve, saying so once, and the captures end, a preset is written and
// the next start comes up.
TEST_F(SmallVolume, OpenCapturesLeaveTheVolumesReserveForTheNextStart) {
  auto agent = start();
  ASSERT_TRUE(agent);
  auto rpc = session();
  const fs::path mesh = scratch_.path() / "part.stl";
  std::ofstream(mesh) << "solid part\nendsolid\n";
  std::vector<std::pair<std::string, std::string>> captures;
  for (const char* run :
       {"0190a6b4-0000-7000-8000-000000000001", "0190a6b4-0000-7000-8000-000000000002",
        "0190a6b4-0000-7000-8000-000000000003"}) {
    const json capture =
        rpc->call("agent.traceability.capture_evidence",
                  json{{"run_id", run}, {"objects", json::array({json{{"path", mesh.string()}}})}});
    ASSERT_TRUE(capture.contains("result")) << capture;
    ASSERT_EQ(capture["result"]["agent_log_started"], true) << capture;
    captures.emplace_back(run, capture["result"]["capture_id"]);
  }
  // Each failing call is logged, and each line goes into every capture.
  const std::string unknown(200, 'x');
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(rpc->call("agent.slice.status", json{{"job_id", unknown}}).contains("error"));
  }
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(volume().c_str(), &vfs), 0);
  EXPECT_GE(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, 1u << 20);
  for (const auto& [run, id] : captures) {
    const json finished =
        rpc->call("agent.traceability.finish_evidence", json{{"run_id", run}, {"capture_id", id}});
    ASSERT_TRUE(finished.contains("result")) << finished;
    EXPECT_EQ(finished["result"]["complete"], false) << finished;
    EXPECT_EQ(finished["result"]["reason"], "write_failed") << finished;
  }
  EXPECT_TRUE(rpc->call("preset.activate", json{{"scope", "Process"}, {"id", kShippedProcess}})
                  .contains("result"));
  EXPECT_TRUE(
      rpc->call("setting.set", json{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}})
          .contains("result"));
  rpc.reset();
  stop(*agent);
  const std::string text = agent->stderr_text();
  std::size_t said = 0;
  for (auto at = text.find("print log captures stop writing"); at != std::string::npos;
       at = text.find("print log captures stop writing", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << text.substr(0, 4096);
  auto again = start();
  ASSERT_TRUE(again);
  stop(*again);
}

}  // namespace
}  // namespace small_volume_test
