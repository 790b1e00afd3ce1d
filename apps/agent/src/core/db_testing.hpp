#pragma once
// Test support: a fresh agent.db in a temporary folder of its own, removed afterwards.

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/log.hpp"
#include "core/db.hpp"

namespace db::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        std::filesystem::temp_directory_path() / ("agent_db_" + std::to_string(::getpid()) + "_" +
                                                  info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures the agent's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    base::log::install(nullptr, "info");
    base::log::set_sink_for_testing(&LogCapture::sink, this);
  }
  ~LogCapture() { base::log::set_sink_for_testing(nullptr, nullptr); }

  // The fields (message included) of every line whose message is `message`.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("fields")) continue;
      if (j["fields"].value("message", "") == message) out.push_back(j["fields"]);
    }
    return out;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void sink(std::string_view line, void* self) {
    static_cast<LogCapture*>(self)->lines_.emplace_back(line);
  }
  std::vector<std::string> lines_;
};

// Whether `work`, run on a thread of its own over `conn`, waits for the write lock that a second
// connection to `file` holds, rather than failing: the second connection commits once `conn`'s
// busy handler has been called, or once `work` ended without calling it. No time decides.
inline bool waits_for_a_writer(db::Connection& conn, const std::filesystem::path& file,
                               const std::function<void()>& work) {
  db::Connection writer = db::Connection::open(file);
  writer.execute_batch("BEGIN IMMEDIATE");
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, ended = false, released = false;
  } gate;
  sqlite3_busy_handler(
      conn.raw(),
      [](void* p, int) {
        auto* g = static_cast<Gate*>(p);
        std::unique_lock lock(g->m);
        g->waiting = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->released; });
        return 1;  // try again: the writer has committed
      },
      &gate);
  std::thread runner([&] {
    try {
      work();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "beside a writer: " << e.what();
    }
    std::lock_guard lock(gate.m);
    gate.ended = true;
    gate.cv.notify_all();
  });
  bool waited = false;
  {
    std::unique_lock lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.waiting || gate.ended; });
    waited = gate.waiting;
  }
  writer.execute_batch("COMMIT");
  {
    std::lock_guard lock(gate.m);
    gate.released = true;
    gate.cv.notify_all();
  }
  runner.join();
  sqlite3_busy_timeout(conn.raw(), db::kBusyTimeoutMs);
  return waited;
}

// A test with agent.db opened through db::open (no seeders unless the test passes some).
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = db::open(db_path(), db::Seeders{}); }
  std::filesystem::path db_path() const { return dir_.path() / "agent.db"; }

  TempDir dir_;
  db::Db conn_;
};

}  // namespace db::testing
