#pragma once
// The stored token set: the agent's only persistent sign-in state, sealed in the keystore under
// "identity_active" as compact JSON in declaration order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "identity/error.hpp"
#include "record/datetime.hpp"
#include "record/fwd.hpp"

namespace keystore {
class Keystore;
}

namespace identity {

inline constexpr const char* kTokensAccount = "identity_active";

struct TokenResponse;

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::string token_type;
  std::string scope;
  record::DateTime expires_at;

  static const record::Shape& record_shape();

  // Whether at most `seconds` whole seconds (truncated toward zero) are left at `now`.
  bool expires_within(std::int64_t seconds, record::DateTime now) const;
  // Whole seconds left at `now`, truncated toward zero.
  std::int64_t seconds_left(record::DateTime now) const;

  // The set a token reply gives at `now`: 300 s when the reply names no lifetime, "Bearer" and
  // "" for a missing type and scope. Logs a summary of the access token's claims.
  static Tokens from_response(TokenResponse response, record::DateTime now);

  bool operator==(const Tokens&) const = default;
};

// Nothing stored, the set, or Storage.
std::expected<std::optional<Tokens>, IdentityError> load_tokens(const keystore::Keystore& store);
std::expected<void, IdentityError> save_tokens(const keystore::Keystore& store, const Tokens& t);
// A missing entry counts as deleted.
std::expected<void, IdentityError> delete_tokens(const keystore::Keystore& store);

// The stored text of a set, and the set read back from it.
std::string tokens_text(const Tokens& t);
std::expected<Tokens, std::string> parse_tokens_text(std::string_view text);

}  // namespace identity
