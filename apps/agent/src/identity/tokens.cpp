/*
 * Turns a provider's token response into a token set with an absolute expiry, and keeps that set
 * as text in one keystore entry. One field table serves both writing and reading, so the two
 * directions stay in step. The load, save and delete functions catch exceptions from the keystore
 * and return them as storage errors, so callers handle a single error type.
 */
#include "identity/tokens.hpp"

#include <span>

#include "base/error.hpp"
#include "core/keystore.hpp"
#include "identity/oidc.hpp"
#include "record/record.hpp"

namespace identity {

// The names given here are part of the stored text, so renaming one affects entries that were
// saved earlier. The shape is built once, at the first call, and the reference stays valid
// afterwards.
const record::Shape& Tokens::record_shape() {
  using R = Tokens;
  static const auto shape = record::Shape::record<R>(
      "Tokens", {
                    record::field("access_token", &R::access_token),
                    record::field("refresh_token", &R::refresh_token, record::optional_pos),
                    record::field("id_token", &R::id_token, record::optional_pos),
                    record::field("token_type", &R::token_type),
                    record::field("scope", &R::scope),
                    record::field("expires_at", &R::expires_at),
                });
  return shape;
}

std::int64_t Tokens::seconds_left(record::DateTime now) const {
  // Nanosecond difference, truncated toward zero to whole seconds.
  const __int128 diff = (static_cast<__int128>(expires_at.seconds) - now.seconds) * 1'000'000'000 +
                        (static_cast<__int128>(expires_at.nanos) - now.nanos);
  // Truncation makes 60.5 s count as 60 and also turns -0.5 s into 0, so 0 can mean just expired.
  // In 64 bits the nanosecond difference would overflow at about 292 years.
  return static_cast<std::int64_t>(diff / 1'000'000'000);
}

// The limit is inclusive: with 60 asked for, 60.9 s left is within it and 61 s is not.
bool Tokens::expires_within(std::int64_t seconds, record::DateTime now) const {
  return seconds_left(now) <= seconds;
}

Tokens Tokens::from_response(TokenResponse response, record::DateTime now) {
  // A lifetime beyond a century is clamped: the expiry must stay a representable instant.
  constexpr std::int64_t kMaxLifetime = 100LL * 365 * 24 * 3600;
  // A response without a lifetime is taken to last five minutes.
  std::int64_t lifetime = response.expires_in.value_or(300);
  if (lifetime > kMaxLifetime) lifetime = kMaxLifetime;
  // A negative lifetime is kept down to the same bound and gives an expiry in the past, so the set
  // counts as expired at once.
  if (lifetime < -kMaxLifetime) lifetime = -kMaxLifetime;
  record::DateTime expires{now.seconds + lifetime, now.nanos};
  // Must come before the moves below, which take the strings out of the response.
  oidc::log_access_token_summary(response.access_token, response.scope.value_or(""));
  Tokens t;
  t.access_token = std::move(response.access_token);
  // An absent refresh token stays absent; nothing is carried over from an earlier set here.
  t.refresh_token = std::move(response.refresh_token);
  t.id_token = std::move(response.id_token);
  t.token_type = response.token_type.value_or("Bearer");
  t.scope = response.scope.value_or("");
  t.expires_at = expires;
  return t;
}

std::string tokens_text(const Tokens& t) { return record::to_text(t); }

std::expected<Tokens, std::string> parse_tokens_text(std::string_view text) {
  auto read = record::from_text<Tokens>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Three outcomes: an error when the entry can't be read or parsed, an empty optional when there is
// none, otherwise the set.
std::expected<std::optional<Tokens>, IdentityError> load_tokens(const keystore::Keystore& store) {
  std::optional<keystore::Bytes> bytes;
  try {
    bytes = keystore::get(store, kTokensAccount);
  } catch (const std::exception& e) {
    return std::unexpected(IdentityError::storage(base::chain_text(e)));
  }
  if (!bytes) return std::optional<Tokens>{};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto tokens = parse_tokens_text(text);
  if (!tokens)
    return std::unexpected(IdentityError::storage("deserialize tokens: " + tokens.error()));
  return std::optional<Tokens>(std::move(*tokens));
}

std::expected<void, IdentityError> save_tokens(const keystore::Keystore& store, const Tokens& t) {
  std::string text;
  text.reserve(128);
  try {
    // The text is complete before the keystore is touched, so a failure here leaves the stored
    // entry as it was.
    text = tokens_text(t);
  } catch (const std::exception&) {
    return std::unexpected(IdentityError::storage("serialize tokens"));
  }
  try {
    keystore::put(store, kTokensAccount,
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const std::exception& e) {
    return std::unexpected(IdentityError::storage(base::chain_text(e)));
  }
  return {};
}

// Success says only that the keystore raised no error, not whether an entry was there.
std::expected<void, IdentityError> delete_tokens(const keystore::Keystore& store) {
  try {
    keystore::delete_entry(store, kTokensAccount);
  } catch (const std::exception& e) {
    return std::unexpected(IdentityError::storage(base::chain_text(e)));
  }
  return {};
}

}  // namespace identity
