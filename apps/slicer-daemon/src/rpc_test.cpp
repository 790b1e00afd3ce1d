// The daemon's requests in-process, with a stand-in engine that only reports what it was handed.
#include "rpc.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "support/agent_process.hpp"
#include "support/cube_stl.hpp"

namespace {

namespace fs = std::filesystem;

// `text` as a regular expression that matches it alone.
std::string regex_text(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

using nlohmann::json;

const json kPlateConfig = {
    {"machine",
     {{"printable_area", {{0, 0}, {220, 0}, {220, 220}, {0, 220}}}, {"printable_height", 200.0}}},
    {"process", {{"layer_height", 0.3}}},
    {"filaments", json::array()},
    {"extruders", json::array()}};

// An engine that writes its arguments, one a line, and what it read from its last argument (the
// model) beside itself, then fails. It never opens anything that is not a regular file, so a
// model path that leads to a FIFO is reported instead of waited on.
constexpr const char* kRecordingEngine = R"(#!/bin/sh
here=$(dirname "$0")
for a; do last=$a; done
printf '%s\n' "$@" > "$here/args"
if [ -f "$last" ] && [ ! -p "$last" ]; then cat "$last" > "$here/model"; else echo "not a regular file" > "$here/model"; fi
exit 1
)";

class DaemonRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    fs::create_directories(dir_.path() / "engine");
    engine_ = dir_.path() / "engine" / "engine.sh";
    std::ofstream(engine_) << kRecordingEngine;
    fs::permissions(engine_, fs::perms::owner_all);
    std::promise<std::set<std::string>> options;
    options.set_value({"layer_height", "bed_shape", "max_print_height"});
    slicer_daemon::DaemonPaths paths{work_, dir_.path(), engine_, options.get_future().share()};
    rpc_ = std::make_unique<slicer_daemon::Rpc>("t", std::move(paths), [this](std::string text) {
      std::lock_guard lock(m_);
      sent_.push_back(json::parse(text));
      cv_.notify_all();
    });
    request("hello", {{"token", "t"}});
  }

  // The reply to one request.
  json request(const std::string& method, json params) {
    const int id = next_id_++;
    rpc_->on_text(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    std::lock_guard lock(m_);
    for (const auto& m : sent_) {
      if (m.contains("id") && m["id"] == id) return m;
    }
    return nullptr;
  }

  // The `n`th slice event (from 1), waited for.
  json event(std::size_t n) {
    std::unique_lock lock(m_);
    json found;
    cv_.wait(lock, [&] {
      std::size_t seen = 0;
      for (const auto& m : sent_) {
        if (m.value("method", "") == "events.event" && ++seen == n) {
          found = m["params"]["event"];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> engine_args() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "engine" / "args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  support::TempDir dir_;
  fs::path work_;
  fs::path engine_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> sent_;
  int next_id_ = 1;
  std::unique_ptr<slicer_daemon::Rpc> rpc_;
};

// A frame nested deeper than 128 levels is read as no JSON: the daemon answers it as such and
// goes on. Copying or writing such a value back recurses once a level, and tens of thousands of
// levels overflowed the daemon's stack.

TEST_F(DaemonRequests, FramesNestedTooDeeplyAreParseErrors) {
  auto nested = [](std::size_t arrays) {
    return R"({"jsonrpc":"2.0","id":7,"method":"project.new","params":{"title":"deep","pad":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  const json parse_error = {{"jsonrpc", "2.0"},
                            {"id", nullptr},
                            {"error", {{"code", -32700}, {"message", "parse error"}}}};
  const json answered = {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"title", "deep"}}}};
  struct Case {
    std::size_t arrays;  // inside the request's object and its params: two levels more
    json reply;
  };
  const Case cases[] = {{126, answered}, {127, parse_error}, {200'000, parse_error}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(m_);
      sent_.clear();
    }
    EXPECT_TRUE(rpc_->on_text(nested(c.arrays))) << c.arrays;
    std::lock_guard lock(m_);
    ASSERT_EQ(sent_.size(), 1u) << c.arrays;
    EXPECT_EQ(sent_[0], c.reply) << c.arrays;
  }
  EXPECT_TRUE(request("project.new", {{"title", "after"}}).contains("result"));
}

// Whatever stands at the caller's path after the import (here a FIFO nobody writes) never
// reaches the engine: it is handed the file the daemon checked, from the job's own folder. The
// model sits once on the daemon's file system (kept as a link) and once, where the machine has
// one, on a memory file system of its own (kept as a copy).
TEST_F(DaemonRequests, EngineReadsTheCheckedModelFromTheJobFolder) {
  std::vector<fs::path> folders = {dir_.path() / "models"};
  struct stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir_.path().c_str(), &tmp) == 0 &&
      shm.st_dev != tmp.st_dev) {
    folders.push_back(fs::path("/dev/shm") / dir_.path().filename());
  }
  struct Cleanup {
    std::vector<fs::path>& folders;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& f : folders) fs::remove_all(f, ec);
    }
  } cleanup{folders};
  std::size_t round = 0;
  for (const auto& folder : folders) {
    ++round;
    fs::create_directories(folder);
    const fs::path cube = folder / "cube.stl";
    support::write_cube_stl(cube, 10 + round);
    const std::string bytes = base::read_file(cube);
    ASSERT_TRUE(request("project.new", {{"title", "cube"}}).contains("result"));
    auto imported = request("object.import_local", {{"source_path", cube.string()}});
    ASSERT_TRUE(imported.contains("result")) << imported.dump();

    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::rename(fifo, cube);

    auto started = request("slice.request", {{"plate_id", 0}, {"resolved_config", kPlateConfig}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string job = started["result"]["job_id"];
    auto ev = event(round);
    EXPECT_EQ(ev["type"], "SliceFailed") << ev.dump();

    const auto args = engine_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), (work_ / ("job-" + job) / "model-1" / "cube.stl").string()) << folder;
    EXPECT_EQ(base::read_file(dir_.path() / "engine" / "model"), bytes) << folder;
  }
}

// A failed export is answered with the write's outer text, as before; the error's data adds
// the cause under it (here the OS error of a destination whose folder is a file), which the
// agent's log shows without the daemon's own lines.
TEST_F(DaemonRequests, AFailedExportSaysWhyInItsErrorData) {
  std::ofstream(engine_) << R"(#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --output ] && printf '; G-code\n' > "$2"; shift; done
exit 0
)";
  const fs::path cube = dir_.path() / "cube.stl";
  support::write_cube_stl(cube, 10);
  ASSERT_TRUE(request("object.import_local", {{"source_path", cube.string()}}).contains("result"));
  auto started = request("slice.request", {{"plate_id", 0}, {"resolved_config", kPlateConfig}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  ASSERT_EQ(event(1)["type"], "SliceCompleted") << event(1).dump();

  const fs::path not_a_folder = dir_.path() / "plain-file";
  std::ofstream(not_a_folder) << "x";
  auto reply =
      request("project.export_gcode", {{"dest_path", (not_a_folder / "out.gcode").string()}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  const json& error = reply["error"];
  EXPECT_EQ(error["code"], -32000);
  // The temporary name beside the destination is the atomic writer's own.
  const std::string message = error["message"];
  const std::string fixed = "writing " + regex_text((not_a_folder / "out.").string());
  EXPECT_TRUE(std::regex_match(message, std::regex(fixed + "[0-9]+-[0-9]+-[0-9a-f]+\\.tmp")))
      << message;
  EXPECT_EQ(error["data"], message + ": Not a directory");
  EXPECT_EQ(error.size(), 3u) << error.dump();

  // An error whose text already is the whole of it carries no data.
  auto refused = request("project.export_gcode", json::object());
  EXPECT_EQ(refused["error"], (json{{"code", -32602}, {"message", "missing dest_path"}}));
}

}  // namespace
