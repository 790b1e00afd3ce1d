#include "identity/oidc.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <sodium.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"  // status_text only
#include "record/form.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace identity {
namespace {

const base::log::Logger kLog{"vantrel_revazi_agent::identity::oidc"};

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The payload part of a JWT, decoded; nothing when it has fewer than two parts or does not
// decode.
std::optional<std::string> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  const auto second = rest.find('.');
  return oidc::base64url_decode(second == std::string_view::npos ? rest : rest.substr(0, second));
}

}  // namespace

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& ProviderMetadata::record_shape() {
  using R = ProviderMetadata;
  static const auto shape = record::Shape::record<R>(
      "ProviderMetadata",
      {
          record::field("issuer", &R::issuer),
          record::field("authorization_endpoint", &R::authorization_endpoint),
          record::field("token_endpoint", &R::token_endpoint),
          record::field("userinfo_endpoint", &R::userinfo_endpoint, record::optional_pos),
          record::field("jwks_uri", &R::jwks_uri, record::optional_pos),
      });
  return shape;
}

const record::Shape& TokenResponse::record_shape() {
  using R = TokenResponse;
  static const auto shape = record::Shape::record<R>(
      "TokenResponse", {
                           record::field("access_token", &R::access_token),
                           record::field("token_type", &R::token_type, record::optional_pos),
                           record::field("expires_in", &R::expires_in, record::optional_pos),
                           record::field("refresh_token", &R::refresh_token, record::optional_pos),
                           record::field("id_token", &R::id_token, record::optional_pos),
                           record::field("scope", &R::scope, record::optional_pos),
                       });
  return shape;
}

const record::Shape& IdTokenClaims::record_shape() {
  using R = IdTokenClaims;
  static const auto shape = record::Shape::record<R>(
      "IdTokenClaims",
      {
          record::field("sub", &R::sub, record::optional_pos),
          record::field("email", &R::email, record::optional_pos),
          record::field("preferred_username", &R::preferred_username, record::optional_pos),
          record::field("name", &R::name, record::optional_pos),
          record::field("nonce", &R::nonce, record::optional_pos),
      });
  return shape;
}
// clang-format on

std::string TokenRequestForm::encode() const {
  std::string out;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!out.empty()) out += '&';
    out += record::form_pair(key, value);
  };
  add("grant_type", grant_type);
  if (code) add("code", *code);
  if (redirect_uri) add("redirect_uri", *redirect_uri);
  add("client_id", client_id);
  if (code_verifier) add("code_verifier", *code_verifier);
  if (refresh_token) add("refresh_token", *refresh_token);
  return out;
}

namespace oidc {

// libsodium's URL-safe form without padding decodes as strictly as a JWT needs: no '=', no
// character outside the alphabet, no length that leaves a lone character, and the unused bits of
// the last character zero (one encoding for one value).
std::string base64url_encode(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return base::base64_decode(text, base::Base64::UrlNoPadding);
}

IdTokenClaims decode_id_token_claims(const std::optional<std::string>& id_token) {
  if (!id_token) return {};
  auto payload = jwt_payload(*id_token);
  if (!payload) return {};
  auto claims = record::from_text<IdTokenClaims>(*payload);
  if (!claims) return {};
  return std::move(*claims);
}

IdTokenBinding decode_id_token_binding(const std::optional<std::string>& id_token) {
  IdTokenBinding out;
  if (!id_token) return out;
  auto payload = jwt_payload(*id_token);
  if (!payload) return out;
  auto value = record::parse(*payload);
  if (!value || !value->is_object()) return out;
  if (auto it = value->find("iss"); it != value->end() && it->is_string()) {
    out.iss = it->get<std::string>();
  }
  if (auto it = value->find("aud"); it != value->end()) {
    if (it->is_string()) {
      out.aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) out.aud.push_back(a.get<std::string>());
      }
    }
  }
  return out;
}

std::optional<core::IdentityUser> user_from_claims(const IdTokenClaims& claims) {
  if (!claims.sub) return std::nullopt;
  return core::IdentityUser{*claims.sub, claims.email, claims.name, claims.preferred_username};
}

std::string discovery_url(std::string_view issuer) {
  std::string out(issuer);
  if (!out.ends_with('/')) out += '/';
  out += ".well-known/openid-configuration";
  return out;
}

std::string random_url_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
  return base64url_encode(raw);
}

std::string truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(base::utf8_prefix(text, max_bytes));
  out += "...";
  return out;
}

std::string code_challenge(std::string_view verifier) {
  const base::Sha256Digest digest = base::sha256(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool is_openable_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A host is required; user information is not accepted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (authority.front() == ':') return false;
  return true;
}

std::expected<AuthorizationRequest, IdentityError> build_authorize_request(
    std::string_view client_id, const std::vector<std::string>& scopes,
    std::string_view authorization_endpoint, std::string_view redirect_uri) {
  if (!is_openable_url(authorization_endpoint)) {
    return std::unexpected(
        IdentityError::authorization("authorization_endpoint is not an http(s) URL"));
  }
  AuthorizationRequest req;
  req.code_verifier = random_url_token(64);
  const std::string challenge = code_challenge(req.code_verifier);
  req.state = random_url_token(32);
  req.nonce = random_url_token(32);
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::string pairs;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!pairs.empty()) pairs += '&';
    pairs += record::form_pair(k, v);
  };
  add("response_type", "code");
  add("client_id", client_id);
  add("redirect_uri", redirect_uri);
  add("scope", scope);
  add("state", req.state);
  add("nonce", req.nonce);
  add("code_challenge", challenge);
  add("code_challenge_method", "S256");

  std::string_view base = authorization_endpoint;
  std::string_view fragment;
  if (const auto hash = base.find('#'); hash != std::string_view::npos) {
    fragment = base.substr(hash);
    base = base.substr(0, hash);
  }
  std::string url(base);
  if (const auto q = url.find('?'); q == std::string::npos) {
    url += '?';
  } else if (q + 1 != url.size()) {
    url += '&';
  }
  url += pairs;
  url += fragment;
  req.url = std::move(url);
  return req;
}

bool is_sendable_token(std::string_view token) {
  bool content = false;
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
    content = content || c != '.';
  }
  return content;
}

void log_access_token_summary(std::string_view access_token, std::string_view response_scope) {
  const auto dot = access_token.find('.');
  if (dot == std::string_view::npos) {
    kLog.info("access_token is not a JWT (opaque) — IdP did not issue a JWT access token",
              {{"response_scope", response_scope}});
    return;
  }
  std::string_view rest = access_token.substr(dot + 1);
  const auto next = rest.find('.');
  auto payload = base64url_decode(next == std::string_view::npos ? rest : rest.substr(0, next));
  if (!payload) {
    kLog.info("access_token payload not base64-url decodable");
    return;
  }
  auto value = record::parse(*payload);
  if (!value) {
    kLog.info("access_token payload not JSON");
    return;
  }
  auto member = [&](const char* key) -> std::string {
    if (!value->is_object()) return "None";
    auto it = value->find(key);
    if (it == value->end()) return "None";
    return "Some(" + record::to_compact(*it) + ")";
  };
  const std::string scope = member("scope"), scp = member("scp"), aud = member("aud"),
                    iss = member("iss"), azp = member("azp");
  kLog.info("access_token claims summary", {{"scope", scope},
                                            {"scp", scp},
                                            {"aud", aud},
                                            {"iss", iss},
                                            {"azp", azp},
                                            {"response_scope", response_scope}});
}

std::expected<ProviderMetadata, IdentityError> read_discovery_reply(std::string_view url,
                                                                    std::string_view issuer,
                                                                    int status,
                                                                    std::string_view body) {
  if (status >= 400 && status <= 599) {
    return std::unexpected(IdentityError::discovery("GET " + std::string(url) + ": HTTP status " +
                                                    http::status_text(status)));
  }
  auto meta = record::from_text<ProviderMetadata>(body);
  if (!meta) {
    return std::unexpected(
        IdentityError::discovery("decode " + std::string(url) + ": " + meta.error().text()));
  }
  if (trim_slashes(meta->issuer) != trim_slashes(issuer)) {
    return std::unexpected(IdentityError::discovery("issuer mismatch: configured '" +
                                                    std::string(issuer) + "', metadata '" +
                                                    meta->issuer + "'"));
  }
  return std::move(*meta);
}

std::expected<TokenResponse, IdentityError> read_token_reply(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    const std::string text = base::utf8_lossy(body);
    if (status == 400 && text.find("invalid_grant") != std::string::npos) {
      return std::unexpected(IdentityError::refresh_expired(truncate(text, 200)));
    }
    return std::unexpected(IdentityError::token_exchange(
        "token endpoint returned " + http::status_text(status) + ": " + truncate(text, 1000)));
  }
  auto reply = record::from_text<TokenResponse>(body);
  if (!reply) {
    return std::unexpected(
        IdentityError::token_exchange("decode token response: " + reply.error().text()));
  }
  // Stored, such a token would sign the user in and then fail every cloud call on its header.
  if (!is_sendable_token(reply->access_token)) {
    return std::unexpected(IdentityError::token_exchange(
        "decode token response: access_token is not a token a request can carry"));
  }
  if (reply->access_token.size() > kMaxAccessTokenBytes) {
    return std::unexpected(IdentityError::token_exchange(
        "decode token response: access_token of " + std::to_string(reply->access_token.size()) +
        " bytes is longer than a request header of 8 KiB can carry"));
  }
  return std::move(*reply);
}

}  // namespace oidc
}  // namespace identity
