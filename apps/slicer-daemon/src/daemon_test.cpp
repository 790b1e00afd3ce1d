// The daemon executable over its real control channel, slicing with the real engine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/cube_stl.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A running daemon with a private temporary folder. The constructor returns once the daemon has
// announced its port and token, so a test can connect right away; the destructor ends the process
// and removes the folder.
struct Daemon {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
  fs::path tmp;

  Daemon() {
    // mkdtemp writes the chosen name into this array, so it has to be writable and not a string
    // literal.
    char tmpl[] = "/tmp/slicer-daemon-test-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the daemon. A write end left open
    // there under a second number would outlive a closed standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text = {"TMPDIR=" + tmp.string()};
    // Copies the environment without its own TMPDIR. With two entries of that name, it would be up
    // to the reader which one counts.
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_text.emplace_back(*e);
    }
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real number comes back in the READY line.
    auto started = platform::start_child({.argv = {DAEMON_BIN, "serve", "--port", "0"},
                                          .env = env_text,
                                          .out = platform::ChildStream::descriptor(out[1])});
    if (!started) throw std::runtime_error("spawn");
    pid = *started;
    ::close(out[1]);
    // The write end is closed here by now, so a daemon that dies before its READY line gives end
    // of file, and fgets returns null instead of blocking.
    std::FILE* f = ::fdopen(out[0], "r");
    char line[512];
    if (std::fgets(line, sizeof line, f) == nullptr) throw std::runtime_error("no READY");
    unsigned p = 0;
    char tok[128] = {};
    // Both fields must be read, hence 2. For "READY port=40123 token=abc" p becomes 40123 and tok
    // "abc". The width of 127 leaves room for the terminating zero in the 128 bytes.
    if (std::sscanf(line, "READY port=%u token=%127s", &p, tok) != 2)
      throw std::runtime_error(line);
    port = static_cast<std::uint16_t>(p);
    token = tok;
    std::fclose(f);
  }
  ~Daemon() {
    // The pid is -1 when a test has reaped the daemon itself, and then nothing is signalled. The
    // negative pid in the kill addresses a whole process group, so that an engine still slicing
    // ends too.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // Has to match the folder the daemon makes under TMPDIR, which carries the effective user id.
  fs::path slice_dir() const { return tmp / ("vantrel-slicer-" + std::to_string(::geteuid())); }
  // waitpid gives 0 while the child runs. Once it has exited, this call reaps it and gives its
  // pid, and later calls give -1; both count as not alive.
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // Whether the daemon exits within `limit`: its process descriptor turns readable when it does.
  bool exits_within(std::chrono::milliseconds limit) const {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a descriptor there is nothing to wait on, so the answer is the state at this moment
    // and the limit is not used. A daemon reaped earlier ends up here and counts as exited.
    if (fd < 0) return !alive();
    pollfd p{fd, POLLIN, 0};
    // poll gives 1 when the process has ended and 0 when the time ran out.
    const bool exited = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
    return exited;
  }

  // `with` is the token to present, so a test can try a wrong one. The reply comes back whole,
  // with either a result or an error.
  json hello(support::WsClient& ws, const std::string& with) const {
    return ws.call(
        {{"jsonrpc", "2.0"},
         {"id", 0},
         {"method", "hello"},
         {"params",
          {{"client_id", "vantrel-slicer-agent"}, {"protocol_version", "1.0"}, {"token", with}}}});
  }
};

json request(support::WsClient& ws, int id, const std::string& method, json params) {
  return ws.call(
      {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

// The next events.event notification.
json next_event(support::WsClient& ws) {
  for (;;) {
    auto text = ws.recv();
    // When nothing more can be received the loop ends with a null value, and the caller's check of
    // the event type fails instead of waiting on.
    if (!text) return nullptr;
    auto msg = json::parse(*text);
    // Replies to requests carry no method; the empty default lets them be passed over without an
    // exception.
    if (msg.value("method", "") == "events.event") return msg["params"]["event"];
  }
}

// A bed of 220 by 220 and a height of 200. The tests below rely on two of the values: two walls
// must show up in the G-code, and layers of 0.3 give the expected layer count. The filament list
// is empty, so the configuration holds no spool at all.
const json kConfig = {
    {"machine",
     {{"printable_area", {{0, 0}, {220, 0}, {220, 220}, {0, 220}}}, {"printable_height", 200.0}}},
    {"process", {{"layer_height", 0.3}, {"wall_loops", 2}}},
    {"filaments", json::array()},
    {"extruders", json::array()}};

std::string fixture(const std::string& name) {
  return std::string(AGENT_FIXTURES_DIR) + "/models/3mf/" + name;
}

TEST(SlicerDaemon, RefusesRequestsBeforeHelloAndAWrongToken) {
  Daemon d;
  support::WsClient ws(d.port);
  auto early = request(ws, 1, "project.new", {{"title", "x"}});
  ASSERT_TRUE(early.contains("error")) << early.dump();
  EXPECT_EQ(early["error"]["message"], "hello required before any other request");
  // As long as the real token, so the refusal has to come from the characters and not from the
  // length.
  auto wrong = d.hello(ws, std::string(d.token.size(), 'a'));
  ASSERT_TRUE(wrong.contains("error")) << wrong.dump();
  EXPECT_EQ(wrong["error"]["message"], "invalid token");
  EXPECT_FALSE(ws.recv());  // closed after the refusal

  // The right client still gets in; after it, nobody else does.
  support::WsClient good(d.port);
  auto ok = d.hello(good, d.token);
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
  good.close();
  // The daemon ends by itself after its accepted client has closed the connection. The wait comes
  // first because it leaves the process unreaped; alive() then reaps it.
  EXPECT_TRUE(d.exits_within(std::chrono::seconds(60)));
  EXPECT_FALSE(d.alive());
}

TEST(SlicerDaemon, SlicesA3mfPackageAndExportsTheGcode) {
  Daemon d;
  support::WsClient ws(d.port, "/rpc", std::chrono::seconds(60));
  ASSERT_TRUE(d.hello(ws, d.token).contains("result"));
  ASSERT_TRUE(request(ws, 1, "project.new", {{"title", "box"}}).contains("result"));
  auto imported = request(ws, 2, "object.import_local", {{"source_path", fixture("box.3mf")}});
  ASSERT_TRUE(imported.contains("result")) << imported.dump();
  auto ids = imported["result"]["object_ids"];
  ASSERT_EQ(ids.size(), 1u);
  // A 4 by 4 matrix whose last four numbers hold the shift: 110, 110, 0 moves the object to the
  // middle of the bed, half of 220 each way.
  json transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 110, 110, 0, 1};
  ASSERT_TRUE(request(ws, 3, "object.transform", {{"object_id", ids[0]}, {"transform", transform}})
                  .contains("result"));
  // The reply just names the job; the outcome arrives later as an event with the same job id.
  auto started = request(ws, 4, "slice.request", {{"plate_id", 0}, {"resolved_config", kConfig}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string job = started["result"]["job_id"];
  auto ev = next_event(ws);
  ASSERT_EQ(ev["type"], "SliceCompleted") << ev.dump();
  EXPECT_EQ(ev["job_id"], job);
  EXPECT_EQ(ev["gcode_path"], (d.slice_dir() / ("job-" + job + ".gcode")).string());
  EXPECT_GT(ev["total_layers"].get<int>(), 0);
  EXPECT_EQ(ev["suggested_filename"], "box.gcode");
  // The process's wall count reached the engine (its settings close the file).
  EXPECT_NE(support::read_text(ev["gcode_path"].get<std::string>()).find("\n; perimeters = 2\n"),
            std::string::npos);

  auto dest = d.tmp / "out" / "box.gcode";
  // The target folder is made before the export is requested.
  fs::create_directory(d.tmp / "out");
  ASSERT_TRUE(
      request(ws, 5, "project.export_gcode", {{"dest_path", dest.string()}}).contains("result"));
  // The export has to equal the slice result in full, and the slice result must still be there
  // after it.
  EXPECT_EQ(support::read_text(dest), support::read_text(ev["gcode_path"].get<std::string>()));
}

TEST(SlicerDaemon, InputThatIsNoRegularFileIsRefusedAtOnce) {
  Daemon d;
  // The time limit turns a daemon stuck on opening the FIFO into a failed test instead of one that
  // hangs.
  support::WsClient ws(d.port, "/rpc", std::chrono::seconds(20));
  ASSERT_TRUE(d.hello(ws, d.token).contains("result"));
  // A FIFO nobody writes would hold a blocking open; a folder and a device are no model either.
  const auto fifo = d.tmp / "swapped.stl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = d.tmp / "folder.3mf";
  fs::create_directory(folder);
  const auto missing = d.tmp / "missing.stl";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {{fifo.string(), fifo.string() + ": not a regular file"},
               {folder.string(), folder.string() + ": not a regular file"},
               {"/dev/zero", "/dev/zero: not a regular file"},
               {missing.string(), missing.string() + ": no such model file"}};
  int id = 1;
  // All cases go over one connection, so each refusal also has to leave it usable for the next.
  for (const auto& c : cases) {
    auto refused = request(ws, id++, "object.import_local", {{"source_path", c.path}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32000) << c.path;
    EXPECT_EQ(refused["error"]["message"], c.message);
  }
  // After four refusals the same daemon still takes a normal request.
  EXPECT_TRUE(request(ws, id, "project.new", {{"title", "after"}}).contains("result"));
}

TEST(SlicerDaemon, SlicesAnStlAndRefusesWhatIsNoModel) {
  Daemon d;
  support::WsClient ws(d.port, "/rpc", std::chrono::seconds(60));
  ASSERT_TRUE(d.hello(ws, d.token).contains("result"));
  // The name ends in .stl but the content is plain text, so the refusal has to come from reading
  // the file. The message must name the path.
  auto junk = d.tmp / "notes.stl";
  std::ofstream(junk) << "this is not a model\n";
  auto refused = request(ws, 1, "object.import_local", {{"source_path", junk.string()}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"]["message"].get<std::string>().find(junk.string()), std::string::npos);

  auto cube = d.tmp / "cube.stl";
  support::write_cube_stl(cube, 10);
  auto imported = request(ws, 2, "object.import_local", {{"source_path", cube.string()}});
  ASSERT_TRUE(imported.contains("result")) << imported.dump();
  auto started = request(ws, 3, "slice.request", {{"plate_id", 0}, {"resolved_config", kConfig}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  auto ev = next_event(ws);
  ASSERT_EQ(ev["type"], "SliceCompleted") << ev.dump();
  // 10 / 0.3 is about 33.3, so 32 to 35 layers pass. The margin leaves room for a first layer of
  // another height and for rounding.
  EXPECT_NEAR(ev["total_layers"].get<double>(), 10 / 0.3, 2);
}

// A print head's spool that the configuration does not hold would slice with another head's
// nozzle and temperatures: the request is refused before any slice starts.
TEST(SlicerDaemon, RefusesASliceForASpoolTheConfigurationLacks) {
  Daemon d;
  support::WsClient ws(d.port, "/rpc", std::chrono::seconds(60));
  ASSERT_TRUE(d.hello(ws, d.token).contains("result"));
  auto cube = d.tmp / "cube.stl";
  support::write_cube_stl(cube, 10);
  ASSERT_TRUE(
      request(ws, 1, "object.import_local", {{"source_path", cube.string()}}).contains("result"));
  json config = kConfig;
  // Spool 0 would be the first entry, but the filament list of kConfig is empty. The whole error
  // object is compared below, so an additional member would fail the test too; -32602 is the
  // JSON-RPC code for invalid parameters.
  config["print_head_spool"] = 0;
  auto refused = request(ws, 2, "slice.request", {{"plate_id", 0}, {"resolved_config", config}});
  EXPECT_EQ(refused["error"], (json{{"code", -32602},
                                    {"message",
                                     "print_head_spool names no spool of the "
                                     "configuration"}}))
      << refused.dump();
}

// Terminations that keep arriving while the daemon ends (the agent's, then its own death signal)
// never cut its clean-up short: it exits by itself and leaves no work folder.
TEST(SlicerDaemon, RepeatedTerminationStillEndsWithTheWorkFolderRemoved) {
  // The rounds wait 0, 50 and 100 ms after the slice was accepted, so the first signal meets the
  // daemon at different stages of the work.
  for (int round = 0; round < 3; ++round) {
    Daemon d;
    support::WsClient ws(d.port, "/rpc", std::chrono::seconds(60));
    ASSERT_TRUE(d.hello(ws, d.token).contains("result"));
    auto cube = d.tmp / "cube.stl";
    support::write_cube_stl(cube, 20);
    ASSERT_TRUE(
        request(ws, 1, "object.import_local", {{"source_path", cube.string()}}).contains("result"));
    ASSERT_TRUE(request(ws, 2, "slice.request", {{"plate_id", 0}, {"resolved_config", kConfig}})
                    .contains("result"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    int status = 0;
    pid_t ended = 0;
    // Sends SIGTERM about every 200 microseconds until the daemon has ended. 50000 rounds make at
    // least 10 s before the test gives up.
    for (int i = 0; i < 50000 && ended == 0; ++i) {
      ::kill(d.pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Gives 0 while the daemon runs, and its pid once it has ended and been reaped; `status` is
      // filled in at that point.
      ended = ::waitpid(d.pid, &status, WNOHANG);
    }
    ASSERT_EQ(ended, d.pid) << "the daemon did not end";
    // The process is reaped, so its number may be given to another one; -1 keeps the destructor
    // from signalling it.
    d.pid = -1;
    // A daemon that SIGTERM killed outright would have skipped its clean-up; a regular exit is
    // required, whatever its code.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    std::vector<std::string> left;
    // The slice folder itself may stay, and so may other entries in it; a name starting with
    // "daemon-" marks a work folder left behind.
    for (const auto& e : fs::directory_iterator(d.slice_dir())) {
      if (e.path().filename().string().starts_with("daemon-")) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
