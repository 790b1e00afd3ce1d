/*
 * Turns a configured credential into one ready to send, then into the header that carries it. A
 * bearer token is fetched during the first step, so the resolved value holds the token of that
 * moment and no link back to its source.
 */
#include "printer/auth.hpp"

#include <exception>

#include "base/error.hpp"

namespace printer {

boost::asio::awaitable<ResolvedPrinterAuth> resolve(PrinterAuth auth) {
  if (auto* key = std::get_if<AuthApiKey>(&auth)) co_return ResolvedApiKey{key->key};
  if (auto* bearer = std::get_if<AuthBearer>(&auth)) {
    // Starts out as a failure, so a null pointer and an empty function end in the same throw as a
    // failed fetch.
    std::expected<std::string, TokenError> token =
        std::unexpected(TokenError{false, "no token provider"});
    if (bearer->provider && *bearer->provider) token = co_await (*bearer->provider)();
    if (!token) {
      throw base::Error("fetch bearer token for printer auth",
                        std::make_exception_ptr(base::Error(token.error().message)));
    }
    co_return ResolvedBearer{std::move(*token)};
  }
  co_return ResolvedNone{};
}

std::optional<std::pair<std::string, std::string>> auth_header(const ResolvedPrinterAuth& auth) {
  if (auto* key = std::get_if<ResolvedApiKey>(&auth)) {
    return std::pair<std::string, std::string>{"X-Api-Key", key->key};
  }
  if (auto* bearer = std::get_if<ResolvedBearer>(&auth)) {
    return std::pair<std::string, std::string>{"Authorization", "Bearer " + bearer->token};
  }
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  // Unsigned matters: as a negative signed char, a byte such as 0xC3 would fail every range.
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) continue;
    return false;
  }
  return true;
}

}  // namespace printer
