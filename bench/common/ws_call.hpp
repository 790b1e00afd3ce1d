#pragma once
// One JSON-RPC call over a benchmark's own WebSocket to the agent: the request numbered `id`, then
// the reply of that number, whatever notifications come before it passed over. Throws when the
// connection ends first.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ws_client.hpp"

namespace bench {

inline nlohmann::json ws_call(support::WsClient& ws, int id, const std::string& method,
                              const nlohmann::json& params) {
  ws.send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}
              .dump());
  for (;;) {
    auto text = ws.recv();
    if (!text) throw std::runtime_error("no reply to " + method);
    nlohmann::json m = nlohmann::json::parse(*text);
    if (m.contains("id") && m["id"] == id) return m;
  }
}

}  // namespace bench
