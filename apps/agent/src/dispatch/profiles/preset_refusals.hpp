#pragma once
// The preset methods' refusals of their id and text members (requests/member_checks.hpp).
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "requests/member_checks.hpp"
#include "server/rpc_error.hpp"

namespace dispatch::profiles::preset {

// A member missing, null or of another kind: invalid params "missing <name>".
inline auto missing(std::string_view name) {
  return [name](const requests::Lack&) {
    return server::RpcError::invalid_params("missing " + std::string(name));
  };
}

// A text that is no UUID: invalid params "<name> is not a preset id: <text>".
inline auto not_a_preset_id(std::string_view name) {
  return [name](const std::string& text, const std::string&) {
    return server::RpcError::invalid_params(std::string(name) +
                                            " is not a preset id: " + base::excerpt(text));
  };
}

}  // namespace dispatch::profiles::preset
