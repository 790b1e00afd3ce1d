#pragma once
// One /rpc session of the black-box tests, opened with hello: calls by method name, their
// results or "code message" errors, and the messages that arrive meanwhile (notifications, the
// replies of calls sent without waiting), kept for `next`, `take` and `reply`. Header-only; the
// test links agent_test_support and GoogleTest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rpc_reply.hpp"
#include "support/ws_client.hpp"

namespace support {

class RpcSession {
 public:
  // `timeout` ends only a wait for a message that never comes.
  RpcSession(std::uint16_t port, const nlohmann::json& token,
             const std::string& client_id = "ui-test",
             std::chrono::milliseconds timeout = std::chrono::seconds(15))
      : ws_(port, "/rpc", timeout) {
    auto hello = call("hello", nlohmann::json{{"token", token}, {"client_id", client_id}});
    EXPECT_TRUE(hello.contains("result")) << hello;
  }

  // The reply to one call; a closed or silent socket reads as error code 0 "no reply".
  nlohmann::json call(const std::string& method,
                      std::optional<nlohmann::json> params = std::nullopt) {
    return reply(send(method, std::move(params)));
  }
  // Sends a call without waiting for its reply; its id, for `reply`.
  int send(const std::string& method, std::optional<nlohmann::json> params = std::nullopt) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (params) request["params"] = *params;
    ws_.send(request.dump());
    return id_;
  }
  // Sends a request written out by hand (numbers or escapes a JSON library would rewrite):
  // `make_text` gets the session's next id, which the text may carry or not; that id.
  int send_text(const std::function<std::string(int id)>& make_text) {
    ws_.send(make_text(++id_));
    return id_;
  }
  // The reply to the request `id`, kept or still to come; what arrives before it is kept.
  nlohmann::json reply(int id) {
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if (it->contains("id") && (*it)["id"] == id) {
        nlohmann::json out = std::move(*it);
        notes_.erase(it);
        return out;
      }
    }
    while (true) {
      auto text = ws_.recv();
      if (!text) return nlohmann::json{{"error", {{"code", 0}, {"message", "no reply"}}}};
      nlohmann::json msg = nlohmann::json::parse(*text);
      if (msg.contains("id") && msg["id"] == id) return msg;
      notes_.push_back(std::move(msg));
    }
  }
  nlohmann::json result(const std::string& method,
                        std::optional<nlohmann::json> params = std::nullopt) {
    nlohmann::json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method,
                    std::optional<nlohmann::json> params = std::nullopt) {
    return error_text(call(method, std::move(params)));
  }

  // The next notification of `method` (kept ones first); null on time-out.
  nlohmann::json next(const std::string& method) {
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      if ((*it)["method"] == method) {
        nlohmann::json out = (*it)["params"];
        notes_.erase(it);
        return out;
      }
    }
    while (true) {
      auto text = ws_.recv();
      if (!text) return nullptr;
      nlohmann::json msg = nlohmann::json::parse(*text);
      if (msg.value("method", "") == method) return msg["params"];
      notes_.push_back(std::move(msg));
    }
  }
  // The next message, kept or still to come, taken out; null on time-out.
  nlohmann::json next_message() {
    if (!notes_.empty()) {
      nlohmann::json out = std::move(notes_.front());
      notes_.erase(notes_.begin());
      return out;
    }
    auto text = ws_.recv();
    if (!text) return nullptr;
    return nlohmann::json::parse(*text);
  }
  // The kept notifications of `method`, taken out.
  std::vector<nlohmann::json> take(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto it = notes_.begin(); it != notes_.end();) {
      if ((*it)["method"] == method) {
        out.push_back((*it)["params"]);
        it = notes_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  WsClient ws_;
  int id_ = 0;
  std::vector<nlohmann::json> notes_;
};

}  // namespace support
