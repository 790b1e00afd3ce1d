// libFuzzer target: the identity provider's replies. The first byte picks the HTTP status, the
// rest is the body, read as the discovery document and as the token endpoint's reply; the tokens
// of an accepted reply go through the claim readers and the access-token summary, and the body
// itself through them as if it were a token. An accepted token can go in a header, an accepted
// document names the configured issuer, and Base64url is canonical (what decodes encodes back).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "identity/oidc.hpp"

namespace {

constexpr int kStatuses[] = {200, 201, 204, 302, 400, 401, 403, 404, 500, 503};
constexpr std::string_view kIssuer = "https://id.example/realms/main/";
constexpr std::string_view kUrl = "https://id.example/realms/main/.well-known/openid-configuration";

void read_token(const std::optional<std::string>& token) {
  (void)identity::oidc::user_from_claims(identity::oidc::decode_id_token_claims(token));
  (void)identity::oidc::decode_id_token_binding(token);
}

void check_base64url(std::string_view text) {
  if (auto bytes = identity::oidc::base64url_decode(text)) {
    if (identity::oidc::base64url_encode(*bytes) != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::log::set_sink_for_testing([](std::string_view, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto meta = identity::oidc::read_discovery_reply(kUrl, kIssuer, status, body)) {
    std::string_view issuer = meta->issuer;
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    if (issuer != "https://id.example/realms/main") std::abort();
  } else {
    (void)meta.error().text();
  }

  if (auto reply = identity::oidc::read_token_reply(status, body)) {
    if (!identity::oidc::is_sendable_token(reply->access_token)) std::abort();
    identity::oidc::log_access_token_summary(reply->access_token, reply->scope.value_or(""));
    read_token(reply->id_token);
    read_token(reply->access_token);
  } else {
    (void)reply.error().text();
  }

  read_token(std::string(body));
  identity::oidc::log_access_token_summary(body, "");
  check_base64url(body);
  return 0;
}
