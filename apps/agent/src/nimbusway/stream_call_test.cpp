// The assistant's streamed model call against a NimbusWay fake on 127.0.0.1, signed in with a
// fresh token set in the keystore.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "core/keystore.hpp"
#include "identity/service.hpp"
#include "identity/tokens.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/stream.hpp"
#include "support/fake_nimbusway.hpp"

namespace nimbusway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class StreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("stream_call_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    store_ = keystore::open(dir_);
    identity::Tokens t{
        "the-token", "r", std::nullopt,
        "Bearer",    "",  record::DateTime::from_unix(record::DateTime::now().seconds + 3600)};
    ASSERT_TRUE(identity::save_tokens(*store_, t).has_value());
    auto id = std::make_shared<identity::IdentityService>(
        identity::IdentityConfig{"http://127.0.0.1:1/", "c", {}}, store_, io_);
    client_ = std::make_unique<NimbusWayClient>(cloud_.base_url(), id, io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::expected<ModelReply, NimbusWayError> call(std::vector<std::string>* deltas = nullptr) {
    ModelCallRequest req{{std::make_shared<const json>(json{{"role", "user"}})},
                         json{{"k", 1}},
                         "turn-1",
                         "cycle 1",
                         "ru"};
    auto on_delta = [deltas](std::string_view d) {
      if (deltas) deltas->emplace_back(d);
    };
    auto task = [](NimbusWayClient* c, ModelCallRequest r, std::function<void(std::string_view)> f)
        -> asio::awaitable<std::expected<ModelReply, NimbusWayError>> {
      auto reply = co_await stream_model_call(*c, r, std::move(f));
      co_return reply;
    };
    return asio::co_spawn(io_, task(client_.get(), req, on_delta), asio::use_future).get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<const keystore::Keystore> store_;
  support::FakeNimbusWay cloud_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<NimbusWayClient> client_;
};

TEST_F(StreamCallTest, SplitAtEveryByteGivesTheSameReply) {
  const std::string stream =
      "event: delta\ndata: {\"text\":\"Hi \"}\n\nevent: tool_call\ndata: "
      "{\"id\":\"t\",\"name\":\"n\","
      "\"arguments\":\"{}\"}\n\nevent: delta\ndata: {\"text\":\"there\"}\n\n"
      "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  for (auto chunks : {std::vector<std::string>{stream}, bytes}) {
    cloud_.route("/v1/ai/assistant-turn", support::FakeNimbusWay::sse(chunks));
    std::vector<std::string> deltas;
    auto reply = call(&deltas);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->text, "Hi there");
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hi ", "there"}));
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->finish_reason, "stop");
  }
  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("authorization"), "Bearer the-token");
  EXPECT_EQ(
      sent[0].body,
      R"({"context":{"k":1},"locale":"ru","messages":[{"role":"user"}],"stream":true,"turn_id":"cycle_1"})");
}

TEST_F(StreamCallTest, RepliesThatAreNotAFinishedStream) {
  cloud_.route("/v1/ai/assistant-turn", support::FakeNimbusWay::json_reply(200, R"({"a":1})"));
  EXPECT_EQ(call().error().text(), R"(decode error: expected an event stream, got: {"a":1})");
  cloud_.route("/v1/ai/assistant-turn",
               support::FakeNimbusWay::json_reply(503, R"({"error":"ai_unavailable"})"));
  auto unavailable = call();
  EXPECT_EQ(unavailable.error().status(), 503);
  EXPECT_FALSE(is_retryable(unavailable.error()));
  cloud_.route("/v1/ai/assistant-turn",
               support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"x\"}\n\n"}));
  auto early = call();
  EXPECT_EQ(early.error().text(), "decode error: stream ended without a done frame");
  EXPECT_TRUE(is_retryable(early.error()));
}

}  // namespace
}  // namespace nimbusway
