#pragma once
// What the printer module's tests share: a runtime of two io threads (or more), a controller on a
// clock running kSpeedup times faster than real time, the HTTP client, the fake Moonraker, and a
// capture of the module's log lines.
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/broadcast_testing.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "http/client.hpp"
#include "printer/controller.hpp"
#include "support/fake_moonraker.hpp"

namespace printer::testing {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// One nominal second is 40 ms.
inline constexpr double kSpeedup = 25.0;

// Log lines the module writes, captured for the assertions on its warnings.
struct LogCapture {
  LogCapture() { base::log::set_sink_for_testing(&LogCapture::sink, this); }
  ~LogCapture() { base::log::set_sink_for_testing(nullptr, nullptr); }
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard lock(me->mutex);
    me->lines.push_back(json::parse(line, nullptr, false));
  }
  // Every line so far: the module may still be logging from its own threads.
  std::vector<json> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<json> with_message(const std::string& message) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& l : lines) {
      if (l.is_object() && l["fields"].value("message", "") == message) out.push_back(l["fields"]);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<json> lines;
};

class ControllerTest : public ::testing::Test {
 protected:
  // As many io threads as asked: two unless a test needs more.
  explicit ControllerTest(int io_threads = 2)
      : work_(asio::make_work_guard(io_)), status_tx_(core::kPrinterStatusCapacity) {
    for (int i = 0; i < io_threads; ++i) {
      threads_.emplace_back([this] {
        {
          std::lock_guard lock(io_tids_mutex_);
          io_tids_.push_back(::gettid());
        }
        io_.run();
      });
    }
    for (;; std::this_thread::yield()) {
      std::lock_guard lock(io_tids_mutex_);
      if (io_tids_.size() == threads_.size()) break;
    }
    moonraker::Env env;
    env.io = &io_;
    env.clock = base::scaled_clock(kSpeedup);
    env.http = std::make_shared<http::Client>(io_);
    env.blocking = &blocking_;
    controller_ = std::make_unique<controller::Controller>(env, status_tx_);
    events_ = controller_->subscribe();
  }
  ~ControllerTest() override {
    // Sessions end before the runtime stops, as at the agent's shutdown.
    for (const auto& id : controller_->connected_ids()) run(controller_->remove_printer(id));
    fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }, 2s);
    std::this_thread::sleep_for(50ms);
    controller_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Several threads run the context: the task takes turns on a strand, as the agent's own do.
    return base::spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  PrinterStatusEvent connect(const std::string& address, PrinterAuth auth = AuthNone{}) {
    return run(controller_->connect("p1", address, std::move(auth)));
  }

  // Waits for a relayed status event that satisfies `pred`.
  std::optional<json> wait_status(const std::function<bool(const json&)>& pred,
                                  std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto got = base::next_value(events_, left);
      if (!got) return std::nullopt;
      seen_.push_back(got->value);
      if (pred(got->value)) return got->value;
    }
  }

  // Bytes read by read(2) and its kin (files, pipes; not sockets) on the io threads, or on the
  // whole process when `process` is set; nullopt where the kernel keeps no such count.
  std::optional<std::uint64_t> bytes_read(bool process = false) {
    std::vector<std::string> files;
    if (process) {
      files.push_back("/proc/self/io");
    } else {
      std::lock_guard lock(io_tids_mutex_);
      for (pid_t tid : io_tids_) files.push_back("/proc/self/task/" + std::to_string(tid) + "/io");
    }
    std::uint64_t total = 0;
    for (const auto& name : files) {
      std::ifstream in(name);
      std::string key;
      std::uint64_t value = 0;
      bool found = false;
      while (in >> key >> value) {
        if (key == "rchar:") {
          total += value;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
    return total;
  }

  asio::io_context io_;
  asio::thread_pool blocking_{2};
  std::mutex io_tids_mutex_;
  std::vector<pid_t> io_tids_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  base::Broadcast<core::PrinterStatusEvent> status_tx_;
  std::unique_ptr<controller::Controller> controller_;
  base::Receiver<core::PrinterStatusEvent> events_;
  std::vector<json> seen_;
  support::FakeMoonraker fake_;
};

}  // namespace printer::testing
