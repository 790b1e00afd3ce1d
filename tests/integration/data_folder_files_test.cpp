// The agent's own files in its data folder, when something other than a regular file stands in
// their place: a FIFO would hold a blocking read for ever, a link to /dev/zero would fill the
// memory. Each is that file's read error, naming it; every start here ends or becomes ready.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "data_folder_testing.hpp"
#include "support/agent_process.hpp"
#include "support/fake_moonraker.hpp"
#include "support/private_bind.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using support::AgentProcess;
using support::TempDir;

namespace data_folder_files_test {
namespace {

using data_folder_testing::kAgent;
using data_folder_testing::start_once;

// start_once makes the folder's files; `replace` then puts a FIFO or a link where one was.
enum class Stand { Fifo, ZeroLink };

void replace(const fs::path& file, Stand stand) {
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove(file, ec);
  if (stand == Stand::Fifo) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
  } else {
    fs::create_symlink("/dev/zero", file);
  }
}

// The start goes on with the defaults: the warning names the file, and the agent is ready.
TEST(DataFolderFiles, PrefsOrInstallIdThatIsNoFileIsWarnedAboutAndTheStartGoesOn) {
  const struct {
    std::string file;
    Stand stand;
    std::string warning;
    std::string field;
  } cases[] = {
      {"prefs.json", Stand::Fifo, "prefs file unreadable; using defaults", "e"},
      {"prefs.json", Stand::ZeroLink, "prefs file unreadable; using defaults", "e"},
      {"install_id", Stand::Fifo, "install_id unavailable; agent errors not recorded", "error"},
      {"install_id", Stand::ZeroLink, "install_id unavailable; agent errors not recorded", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.stand == Stand::Fifo ? " as a FIFO" : " linked to /dev/zero"));
    TempDir dir;
    start_once(dir);
    const fs::path file = support::data_folder(dir) / c.file;
    replace(file, c.stand);
    AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
    const auto warning = agent.wait_for_log(c.warning);
    ASSERT_TRUE(warning) << agent.stderr_text();
    // Each names the file and the cause.
    const std::string expected = c.file == "prefs.json"
                                     ? file.string() + ": not a regular file"
                                     : "reading " + file.string() + ": not a regular file";
    EXPECT_EQ(warning->at("fields").at(c.field), expected);
    if (c.file == "prefs.json") {
      EXPECT_EQ(warning->at("fields").at("path"), file.string());
    }
    ASSERT_TRUE(agent.wait_for_log("agent ready")) << agent.stderr_text();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
  }
}

// A key or a preset the start cannot read ends the start, naming the file.
TEST(DataFolderFiles, KeyOrPresetFileThatIsNoFileEndsTheStartNamingIt) {
  const struct {
    std::string file;
    std::string report;  // the end of standard error, %s for the file's path
  } cases[] = {
      {"keystore/salt.bin", "Error: reading %s\n\nCaused by:\n    not a regular file\n"},
      {"state/event_hmac_secret",
       "Error: opening the preset store in %p\n\nCaused by:\n    io error: %s: not a regular "
       "file\n"},
      {"profiles/user/process/fifo.json",
       "Error: opening the preset store in %p\n\nCaused by:\n    io error: %s: not a regular "
       "file\n"},
  };
  for (const auto& c : cases) {
    for (const Stand stand : {Stand::Fifo, Stand::ZeroLink}) {
      SCOPED_TRACE(c.file + (stand == Stand::Fifo ? " as a FIFO" : " linked to /dev/zero"));
      TempDir dir;
      start_once(dir);
      const fs::path file = support::data_folder(dir) / c.file;
      replace(file, stand);
      const auto r = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
      EXPECT_EQ(r.status, 1) << r.err;
      std::string report = c.report;
      for (const auto& [mark, text] :
           {std::pair{std::string("%s"), file.string()},
            std::pair{std::string("%p"), (support::data_folder(dir) / "profiles").string()}}) {
        for (auto at = report.find(mark); at != std::string::npos; at = report.find(mark)) {
          report.replace(at, mark.size(), text);
        }
      }
      const auto at = r.err.rfind("Error: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(at), report);
      EXPECT_FALSE(fs::exists(support::data_folder(dir) / "agent.endpoint"));
    }
  }
}

// Through a second mount point of the data folder (a home seen through two mount points, as in
// a container) the agent's files have other names, one link each: before, a print uploaded the
// endpoint file with the session token, and the database, to the printer; a slice's output
// replaced the database, so that the next start failed "file is not a database". Each is refused
// by what the file is, and the printer receives nothing.
TEST(DataFolderFiles, TheAgentsFilesThroughASecondMountPointAreRefused) {
  TempDir dir;
  start_once(dir);
  TempDir other;
  support::PrivateBind bind(dir.path(), other.path());
  if (!bind.refused().empty()) GTEST_SKIP() << bind.refused();
  const fs::path second = other.path() / fs::relative(support::data_folder(dir), dir.path());
  const std::string endpoint = (second / "agent.endpoint").string();
  const std::string db = (second / "agent.db").string();
  support::FakeMoonraker printer;
  printer.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
  printer.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  {
    AgentProcess agent(kAgent, {"run"}, support::agent_env(dir));
    const auto ready = agent.wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent.stderr_text();
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    const json token =
        json::parse(support::read_text(support::data_folder(dir) / "agent.endpoint"))["token"];
    support::RpcSession s(port, token);
    const std::string id =
        s.result("agent.printer.add",
                 json{{"name", "B"}, {"address", printer.address()}, {"kind", "klipper"}})["id"];
    s.result("agent.printer.connect", json{{"printer_id", id}});
    ASSERT_TRUE(printer.wait_until([](const auto& f) { return f.subscribe_count() > 0; }));
    const struct {
      std::string method;
      json params;
      std::string error;
    } cases[] = {
        {"agent.print.submit",
         {{"printer_id", id}, {"gcode_path", endpoint}},
         "-32602 invalid params: gcode_path lies in the agent's data folder: " + endpoint},
        {"agent.print.submit",
         {{"printer_id", id}, {"gcode_path", db}},
         "-32602 invalid params: gcode_path lies in the agent's data folder: " + db},
        {"agent.slice.file",
         {{"input", "/missing.stl"}, {"output", db}},
         "-32602 invalid params: output lies in the agent's data folder: " + db},
        {"agent.slice.file",
         {{"input", endpoint}},
         "-32602 invalid params: input lies in the agent's data folder: " + endpoint},
    };
    for (const auto& c : cases) EXPECT_EQ(s.error(c.method, c.params), c.error) << c.method;
    for (const auto& request : printer.http_requests()) {
      EXPECT_NE(request.target, "/server/files/upload") << request.body.size() << " bytes";
    }
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(), 0);
  }
  // The database is whole: the next start opens it.
  AgentProcess again(kAgent, {"run"}, support::agent_env(dir));
  ASSERT_TRUE(again.wait_for_log("agent ready")) << again.stderr_text();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

// Files that are not what they seem: procfs files call themselves regular and of size 0 (a print
// of /proc/self/environ uploaded an empty file), and through overlays the agent's files have
// identities of their own. With the data folder inside an overlay (a sandbox's home) and another
// overlay showing it, a print uploaded the endpoint file with the session token, and a slice's
// output through the upper folder planted a preset, so that the next start failed. Every method
// that takes a path refuses each, reading or writing, and the printer receives nothing.
TEST(DataFolderFiles, PseudoFilesAndOverlaysOfTheDataFolderAreRefusedByEveryMethod) {
  TempDir dir;
  fs::create_directories(dir.path() / "home-lower");
  auto home = support::PrivateBind::overlay(dir.path() / "home-lower", dir.path() / "home-up",
                                            dir.path() / "home-work", dir.path() / "home");
  if (!home.refused().empty()) GTEST_SKIP() << home.refused();
  const fs::path data = dir.path() / "home" / "Vantrel Ruridu";
  const fs::path upper = dir.path() / "home-up" / "Vantrel Ruridu";
  auto env = support::agent_env(dir);
  env["XDG_DATA_HOME"] = (dir.path() / "home").string();
  {
    AgentProcess first(kAgent, {"run"}, env);
    ASSERT_TRUE(first.wait_for_log("agent ready")) << first.stderr_text();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(), 0);
  }
  auto view = support::PrivateBind::overlay(data, dir.path() / "view-up", dir.path() / "view-work",
                                            dir.path() / "view");
  if (!view.refused().empty()) GTEST_SKIP() << view.refused();
  support::FakeMoonraker printer;
  printer.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
  printer.route("POST", "/server/files/upload", support::FakeRoute{201, R"({"result":{}})"});
  {
    AgentProcess agent(kAgent, {"run"}, env);
    const auto ready = agent.wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent.stderr_text();
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    const json token = json::parse(support::read_text(data / "agent.endpoint"))["token"];
    support::RpcSession s(port, token);
    const std::string id =
        s.result("agent.printer.add",
                 json{{"name", "B"}, {"address", printer.address()}, {"kind", "klipper"}})["id"];
    s.result("agent.printer.connect", json{{"printer_id", id}});
    ASSERT_TRUE(printer.wait_until([](const auto& f) { return f.subscribe_count() > 0; }));

    const std::string run = "0190a6b4-0000-7000-8000-000000000001";
    const std::string archive =
        "-32602 invalid params: Не удалось сохранить или прочитать архив печати";
    // Files to read: a pseudo file system's, and the agent's through the overlay that shows the
    // data folder and through the upper folder of the one it lies in.
    std::vector<std::string> pseudo = {"/proc/self/environ", "/proc/self/maps"};
    if (fs::exists("/sys/kernel/uevent_seqnum")) pseudo.emplace_back("/sys/kernel/uevent_seqnum");
    const std::vector<std::string> agents = {(dir.path() / "view" / "agent.endpoint").string(),
                                             (upper / "agent.endpoint").string(),
                                             (dir.path() / "view" / "agent.db").string()};
    const auto reads = [&](const std::string& path) {
      return std::vector<std::pair<std::string, json>>{
          {"agent.print.submit", {{"printer_id", id}, {"gcode_path", path}}},
          {"agent.print.request_confirm", {{"printer_id", id}, {"gcode_path", path}}},
          {"agent.slice.file", {{"input", path}}},
          {"agent.traceability.capture_evidence",
           {{"run_id", run}, {"objects", json::array({{{"path", path}}})}}},
          {"agent.traceability.prepare",
           {{"run_id", run}, {"gcode_path", path}, {"preparation", json::object()}}},
      };
    };
    const std::map<std::string, std::string> names = {
        {"agent.print.submit", "gcode_path"},
        {"agent.print.request_confirm", "gcode_path"},
        {"agent.slice.file", "input"},
        {"agent.traceability.capture_evidence", "objects.path"},
        {"agent.traceability.prepare", "gcode_path"},
    };
    for (const auto& path : pseudo) {
      for (const auto& [method, params] : reads(path)) {
        EXPECT_EQ(s.error(method, params),
                  "-32602 invalid params: " + path + ": not a regular file")
            << method;
      }
      for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
               {"preset.import_asset",
                {{"id", "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01"},
                 {"asset_kind", "bed_model_stl"},
                 {"path", path}}},
               {"preset.import_external",
                {{"kind", "Filament"}, {"source_format", "orca"}, {"path", path}}},
           }) {
        EXPECT_EQ(s.error(method, params),
                  "-32602 invalid params: " + path + ": not a regular file")
            << method;
      }
    }
    for (const auto& path : agents) {
      for (const auto& [method, params] : reads(path)) {
        EXPECT_EQ(s.error(method, params), "-32602 invalid params: " + names.at(method) +
                                               " lies in the agent's data folder: " + path)
            << method << " " << path;
      }
    }
    // Files to write: into a pseudo file system's folder, over the agent's files through either
    // overlay, or a new preset planted through the upper folder.
    const std::string planted =
        (upper / "profiles" / "user" / "filament" / "planted.json").string();
    for (const std::string& path :
         {(dir.path() / "view" / "agent.db").string(), (upper / "prefs.json").string(), planted}) {
      EXPECT_EQ(s.error("agent.slice.file", json{{"input", "/missing.stl"}, {"output", path}}),
                "-32602 invalid params: output lies in the agent's data folder: " + path);
      EXPECT_EQ(
          s.error("agent.traceability.export_evidence", json{{"run_id", run}, {"dest_path", path}}),
          archive)
          << path;
    }
    for (const std::string& path :
         {(dir.path() / "view" / "x.mp4").string(), (upper / "x.mp4").string()}) {
      EXPECT_EQ(s.error("agent.traceability.download_recording",
                        json{{"run_id", run}, {"dest_path", path}}),
                "-32602 invalid params: Выберите полный путь к файлу .mp4")
          << path;
    }
    EXPECT_EQ(
        s.error("agent.slice.file",
                json{{"input", "/missing.stl"}, {"output", "/proc/self/x.gcode"}}),
        "-32602 invalid params: output: resolving /proc/self: a folder of a pseudo file system");
    for (const auto& request : printer.http_requests()) {
      EXPECT_NE(request.target, "/server/files/upload") << request.body.size() << " bytes";
    }
    EXPECT_FALSE(fs::exists(planted));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(), 0);
  }
  AgentProcess again(kAgent, {"run"}, env);
  ASSERT_TRUE(again.wait_for_log("agent ready")) << again.stderr_text();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace data_folder_files_test
