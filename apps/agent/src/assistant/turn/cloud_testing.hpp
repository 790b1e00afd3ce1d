#pragma once
// A turn's surroundings for tests: signed in with a fresh token, NimbusWay at a fake on
// 127.0.0.1, a hub with a listener, and an io thread.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "assistant/hub.hpp"
#include "base/log.hpp"
#include "base/log_lines_testing.hpp"
#include "core/keystore.hpp"
#include "identity/service.hpp"
#include "identity/tokens.hpp"
#include "identity/tokens_testing.hpp"
#include "nimbusway/client.hpp"
#include "support/fake_nimbusway.hpp"

namespace assistant::turn {

inline const std::string kHelloStream =
    "event: delta\ndata: {\"text\":\"Hel\"}\n\nevent: delta\ndata: {\"text\":\"lo\"}\n\n"
    "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("assistant_cloud_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = keystore::open(dir_);
    ASSERT_TRUE(identity::save_tokens(*store_, identity::testing::hour_session()).has_value());
    auto id = std::make_shared<identity::IdentityService>(
        identity::IdentityConfig{"http://127.0.0.1:1/", "c", {}}, store_, io_);
    client_ = std::make_shared<nimbusway::NimbusWayClient>(cloud_.base_url(), id, io_);
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The fake's handlers use the hub and the log; its threads end before they go.
    cloud_.server().stop();
    base::log::set_sink_for_testing(nullptr, nullptr);
    work_.reset();
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // Replies in turn: each handler serves one request, the last all further ones.
  void script(std::vector<support::TestHttpScript> replies) {
    cloud_.script_turns(std::move(replies));
  }
  std::vector<support::TestHttpRequest> model_requests() const {
    return cloud_.requests_to("/v1/ai/assistant-turn");
  }

  std::filesystem::path dir_;
  std::shared_ptr<const keystore::Keystore> store_;
  support::FakeNimbusWay cloud_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<nimbusway::NimbusWayClient> client_;
  base::Broadcast<core::AssistantEvent> events_{256};
  std::shared_ptr<hub::AssistantHub> hub_ = std::make_shared<hub::AssistantHub>(events_);
  base::log::LogLines log_;
};

}  // namespace assistant::turn
