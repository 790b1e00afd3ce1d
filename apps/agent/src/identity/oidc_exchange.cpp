// The sign-in's two calls to the provider: the discovery document and the token endpoint. What
// their replies are read into is in oidc.cpp.
#include <chrono>

#include "http/client.hpp"
#include "identity/oidc.hpp"

namespace identity {
namespace oidc {

// Takes its arguments by value because the coroutine frame must still own them after the wait for
// the reply.
boost::asio::awaitable<std::expected<std::shared_ptr<const Provider>, IdentityError>> discover(
    IdentityConfig config, std::shared_ptr<http::Client> client, std::string user_agent) {
  if (!client) co_return std::unexpected(IdentityError::discovery("http client: not available"));
  const std::string url = discovery_url(config.issuer);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", user_agent}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  // Caps the body at 1 << 20 = 1048576 bytes.
  req.max_body_bytes = 1 << 20;
  auto resp = co_await client->send(std::move(req));
  if (!resp) {
    co_return std::unexpected(IdentityError::discovery("GET " + url + ": " + resp.error().message));
  }
  // HTTP error statuses are judged in here, and config.issuer is read before config is moved into
  // the provider below.
  auto meta = read_discovery_reply(url, config.issuer, resp->status, resp->body);
  if (!meta) co_return std::unexpected(meta.error());
  auto provider = std::make_shared<Provider>();
  provider->config = std::move(config);
  provider->metadata = std::move(*meta);
  provider->http = std::move(client);
  provider->user_agent = std::move(user_agent);
  // Handed out as const, so the sign-ins and refreshes that share it read it without a lock.
  co_return std::shared_ptr<const Provider>(std::move(provider));
}

// The provider is held by reference across the wait, so the caller must keep its shared_ptr until
// this completes.
boost::asio::awaitable<std::expected<TokenResponse, IdentityError>> token_request(
    const Provider& provider, TokenRequestForm form) {
  const std::string& endpoint = provider.metadata.token_endpoint;
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"User-Agent", provider.user_agent},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = form.encode();
  req.timeout = std::chrono::seconds(30);
  req.max_redirects = 0;  // the form carries a code or a refresh token: it goes nowhere else
  req.max_body_bytes = 1 << 20;
  auto resp = co_await provider.http->send(std::move(req));
  // Covers only a send that brought no reply. A 400 or 500 is a reply and goes on to
  // read_token_reply, which tells RefreshExpired from TokenExchange.
  if (!resp) {
    co_return std::unexpected(
        IdentityError::token_exchange("POST " + endpoint + ": " + resp.error().message));
  }
  auto reply = read_token_reply(resp->status, resp->body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(*reply);
}

}  // namespace oidc
}  // namespace identity
