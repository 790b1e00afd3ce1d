#pragma once
// The slicer window for tests and benchmarks: a real /rpc client (client id "ui-win") that
// answers the assistant's tool requests from a script, on a thread of its own, and keeps every
// assistant event it sees.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_client.hpp"

namespace support {

class FakeWindow {
 public:
  // The parameters of agent.assistant.tool_result for one tool_request event: {"ok":true,
  // "result":...} or {"ok":false,"error":...}; turn_id and call_id are added.
  using Answer = std::function<nlohmann::json(const nlohmann::json& request)>;

  FakeWindow(std::uint16_t port, const nlohmann::json& token, std::string client_id = "ui-win");
  ~FakeWindow();
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;

  // How requests of one window method ("window.build_part") are answered; the scene is
  // {"objects":[]} and any other method an error until scripted.
  void on(const std::string& method, Answer answer);
  static nlohmann::json ok(nlohmann::json result);
  static nlohmann::json failed(std::string error);

  // The assistant events seen so far, in order.
  std::vector<nlohmann::json> events() const;
  // When each of those events was read off the socket, in the same order.
  std::vector<std::chrono::steady_clock::time_point> event_times() const;
  // The replies the agent gave to this window's tool results, in order.
  std::vector<nlohmann::json> replies() const;
  // The final event of the turn (finished, question, variants, failed, cancelled); null when
  // none comes in time.
  nlohmann::json wait_final(const std::string& turn_id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void run();

  std::unique_ptr<WsClient> ws_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<nlohmann::json> events_;
  std::vector<std::chrono::steady_clock::time_point> event_times_;
  std::vector<nlohmann::json> replies_;
  bool stop_ = false;
  int next_id_ = 1;
  std::thread thread_;
};

}  // namespace support
