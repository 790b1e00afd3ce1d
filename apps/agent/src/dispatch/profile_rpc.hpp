#pragma once
// How the profile families answer: a store's ProfileError keeps its own code and text, the
// families' own failures are internal errors, and a name a family does not know is one too.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/events.hpp"
#include "profile/error.hpp"
#include "profile/records.hpp"
#include "server/rpc_error.hpp"

namespace dispatch {

inline server::RpcError profile_rpc_error(const profile::ProfileError& e) {
  return server::RpcError::custom(e.rpc_code(), e.text());
}

inline std::unexpected<server::RpcError> internal_failure(std::string text) {
  return std::unexpected(server::RpcError::internal(std::move(text)));
}

// A member of the params object; params that is not an object has no members.
inline const nlohmann::json* param(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

inline std::unexpected<server::RpcError> unknown_method(const std::string& method) {
  return internal_failure("unknown method: " + method);
}

// Sends a preset event; no listener is no error.
inline void send_preset_event(core::EventSenders& events, profile::dto::PresetEvent event) {
  events.preset.send(core::PresetEvent{record::to_value(event)});
}

}  // namespace dispatch
