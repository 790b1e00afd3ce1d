#pragma once
// The npm OpenID Connect provider (tests/support/oidc-provider, installed by
// scripts/install-deps.sh) run on Node on 127.0.0.1 for a test: one native client, PKCE S256,
// refresh rotation, and admin routes for lifetimes and forgotten grants. The browser's leg is
// browser.mjs beside it: it signs in, consents and opens the agent's loopback redirect.
#include <filesystem>
#include <memory>
#include <string>

#include "support/agent_process.hpp"

namespace support {

class OidcProvider {
 public:
  // `dir` holds provider.mjs, browser.mjs and node_modules.
  OidcProvider(std::filesystem::path dir, std::string client_id);
  ~OidcProvider();

  const std::string& issuer() const { return issuer_; }
  const std::string& client_id() const { return client_id_; }
  // Lifetime of access tokens issued from now on.
  void set_access_lifetime(int seconds);
  // Forgets every grant and token.
  void forget_grants();
  int code_grants();
  int refresh_grants();
  bool userinfo_accepts(const std::string& access_token);

  struct Page {
    int status = 0;
    std::string body;
    double callback_ms = 0;  // the last request alone: the redirect the agent's listener took
  };
  // The browser following the authorization URL through sign-in and consent to the agent.
  Page browse(const std::string& authorize_url);
  // The same up to the redirect to the client, which is returned unopened.
  std::string redirect_of(const std::string& authorize_url);

 private:
  std::string request(const std::string& method, const std::string& target,
                      const std::string& bearer, int* status);

  std::filesystem::path dir_;
  std::string client_id_;
  std::unique_ptr<AgentProcess> node_;
  std::string issuer_;
  std::uint16_t port_ = 0;
};

}  // namespace support
