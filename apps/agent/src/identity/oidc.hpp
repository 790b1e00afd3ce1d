#pragma once
// The OpenID Connect pieces of the sign-in: the provider's documents, id_token claims, the
// authorization request with PKCE, the token request form, and the one routine that talks to the
// token endpoint. Nothing here checks a token's signature: the claims name the user and bind the
// id_token to this attempt (nonce, issuer, audience).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "identity/config.hpp"
#include "identity/error.hpp"
#include "record/fwd.hpp"

namespace http {
class Client;
}

namespace identity {

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::string> jwks_uri;
  static const record::Shape& record_shape();
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  static const record::Shape& record_shape();
};

struct IdTokenClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  std::optional<std::string> name;
  std::optional<std::string> nonce;
  static const record::Shape& record_shape();
};

// The issuer and audiences of an id_token payload (`aud` as a text or a list of texts).
struct IdTokenBinding {
  std::optional<std::string> iss;
  std::vector<std::string> aud;
};

// The discovered provider, shared by sign-in and refresh.
struct Provider {
  IdentityConfig config;
  ProviderMetadata metadata;
  std::shared_ptr<http::Client> http;
  std::string user_agent;
};

struct AuthorizationRequest {
  std::string url;
  std::string state;
  std::string nonce;
  std::string code_verifier;
};

// The fields of a token request; absent ones are not written.
struct TokenRequestForm {
  std::string grant_type;
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::string client_id;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;

  std::string encode() const;
};

namespace oidc {

std::string base64url_encode(std::string_view bytes);
// Strict: the URL-safe alphabet only, no padding.
std::optional<std::string> base64url_decode(std::string_view text);

// Every claim absent when nothing can be read.
IdTokenClaims decode_id_token_claims(const std::optional<std::string>& id_token);
IdTokenBinding decode_id_token_binding(const std::optional<std::string>& id_token);
std::optional<core::IdentityUser> user_from_claims(const IdTokenClaims& claims);

std::string discovery_url(std::string_view issuer);
std::string random_url_token(std::size_t bytes);
// The longest prefix of at most `max_bytes` ending on a character boundary, and "..." when cut.
std::string truncate(std::string_view text, std::size_t max_bytes);
// The S256 challenge of a verifier.
std::string code_challenge(std::string_view verifier);

// Whether a URL may be handed to the browser: an absolute http(s) URL with a host and no white
// space or control characters.
bool is_openable_url(std::string_view url);

// Fails (Authorization) when the endpoint is not an http(s) URL.
std::expected<AuthorizationRequest, IdentityError> build_authorize_request(
    std::string_view client_id, const std::vector<std::string>& scopes,
    std::string_view authorization_endpoint, std::string_view redirect_uri);

// Whether a bearer token can go in a request header: visible ASCII without spaces (no CR, LF or
// NUL to break or cut the header), and more than the dots that separate a JWT's parts.
bool is_sendable_token(std::string_view token);

// The longest access token whose "Bearer " header value fits the 8 KiB that servers and proxies
// commonly allow a header: a longer one would sign the user in to have every cloud call refused.
inline constexpr std::size_t kMaxAccessTokenBytes = 8192 - 7;

// Logs which claims the access token carries (never the token itself).
void log_access_token_summary(std::string_view access_token, std::string_view response_scope);

// The discovery document fetched from `url` for the configured `issuer`: a Discovery error for
// an HTTP error status, a document that does not decode, or another issuer.
std::expected<ProviderMetadata, IdentityError> read_discovery_reply(std::string_view url,
                                                                    std::string_view issuer,
                                                                    int status,
                                                                    std::string_view body);

// The token endpoint's reply: RefreshExpired for a 400 naming invalid_grant, else TokenExchange
// for any other status outside 2xx, a reply that does not decode, or an access token no request
// header can carry.
std::expected<TokenResponse, IdentityError> read_token_reply(int status, std::string_view body);

// GET of the discovery document, with the issuer check; a fresh HTTP client for the provider.
boost::asio::awaitable<std::expected<std::shared_ptr<const Provider>, IdentityError>> discover(
    IdentityConfig config, std::shared_ptr<http::Client> client, std::string user_agent);

// POST of the form to the token endpoint. TokenExchange or RefreshExpired on failure.
boost::asio::awaitable<std::expected<TokenResponse, IdentityError>> token_request(
    const Provider& provider, TokenRequestForm form);

}  // namespace oidc
}  // namespace identity
