/*
 * Builds the identity settings from two environment variables, each falling back to its own
 * compiled-in default, so an unusable value in one leaves the other in force.
 */
#include "identity/config.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"

namespace identity {
namespace {

// The trimmed value, or nothing when unset, not UTF-8 or blank.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  // A null pointer must not reach the string_view constructor, which would try to measure it.
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!base::is_valid_utf8(v)) return std::nullopt;
  // Copied into its own string, since a later change to the environment may overwrite getenv's
  // storage.
  std::string trimmed(base::trim_white_space(v));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::vector<std::string> IdentityConfig::default_scopes() {
  return {"openid", "email", "profile", "revazi:ai", "revazi:catalog", "offline_access"};
}

IdentityConfig IdentityConfig::from_env() {
  IdentityConfig c;
  c.client_id = env_text(kClientIdVariable).value_or(kDefaultClientId);
  c.issuer = env_text(kIssuerVariable).value_or(kDefaultIssuer);
  c.scopes = default_scopes();
  return c;
}

}  // namespace identity
