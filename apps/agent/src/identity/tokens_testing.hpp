#pragma once
// A stored session that stays valid for an hour: what a test saves to be signed in.
#include <optional>
#include <string>

#include "identity/tokens.hpp"

namespace identity::testing {

inline Tokens hour_session(std::optional<std::string> id_token = std::nullopt) {
  return Tokens{
      "the-token", "r", std::move(id_token),
      "Bearer",    "",  record::DateTime::from_unix(record::DateTime::now().seconds + 3600)};
}

}  // namespace identity::testing
