#pragma once
// How the agent authenticates to a printer: nothing, an API key ("X-Api-Key") or the signed-in
// user's bearer token ("Authorization: Bearer ..."), fetched from the token provider every time
// a connection or request needs one. Neither the key nor the token is ever logged or shown.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace printer {

// Why no token could be had. `not_signed_in` lets the connect handler tell the user to sign in.
struct TokenError {
  bool not_signed_in = false;
  std::string message;
};

// Yields the current access token of the signed-in user (the identity service behind it).
using TokenProvider =
    std::function<boost::asio::awaitable<std::expected<std::string, TokenError>>()>;

struct AuthNone {};
struct AuthApiKey {
  std::string key;
};
struct AuthBearer {
  std::shared_ptr<const TokenProvider> provider;
};
using PrinterAuth = std::variant<AuthNone, AuthApiKey, AuthBearer>;

struct ResolvedNone {};
struct ResolvedApiKey {
  std::string key;
};
struct ResolvedBearer {
  std::string token;
};
using ResolvedPrinterAuth = std::variant<ResolvedNone, ResolvedApiKey, ResolvedBearer>;

// Asks the provider for a bearer token; a provider failure throws base::Error
// "fetch bearer token for printer auth" with the provider's message as its cause.
boost::asio::awaitable<ResolvedPrinterAuth> resolve(PrinterAuth auth);

// The header carrying the credentials, if any.
std::optional<std::pair<std::string, std::string>> auth_header(const ResolvedPrinterAuth& auth);

// Whether a header value holds only tab, 0x20-0x7E and 0x80-0xFF bytes.
bool valid_header_value(std::string_view value);

}  // namespace printer
