#pragma once
// An OpenID Connect provider on 127.0.0.1 for tests and benchmarks: discovery, an authorization
// endpoint that answers with the redirect to the client's loopback address (PKCE S256 checked at
// the token endpoint), authorization-code and refresh grants with refresh-token rotation, userinfo
// for the issued access tokens, and scripted token replies the tests need (HTML, a wrong or
// missing nonce, no sub, 400 with or without invalid_grant).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace support {

struct BrowsedPage {
  int status = 0;
  std::string body;
  std::string location;
};
// What a browser gets for one GET of an "http://127.0.0.1:<port>/..." URL (redirects not
// followed); status 0 for any other URL.
BrowsedPage browse(const std::string& url, const std::string& accept_language = "");

class FakeIdp {
 public:
  explicit FakeIdp(std::string client_id = "test-client");
  ~FakeIdp();

  std::string issuer() const;  // "http://127.0.0.1:<port>/application/o/revazi/"
  const std::string& client_id() const { return client_id_; }
  HttpTestServer& server() { return server_; }

  // Lifetime of access tokens issued from now on (seconds, may be 0 or negative).
  void set_access_lifetime(std::int64_t seconds);
  // The next authorization answers error=access_denied.
  void decline_next();
  // The next token reply is this (status, content type, body) instead of the real one.
  void script_token_reply(int status, std::string content_type, std::string body);
  // The next code exchange issues an id_token with these claims changed (null removes one).
  void script_id_token_claims(std::map<std::string, std::optional<std::string>> changes);
  // Forgets every refresh grant: later refreshes get 400 invalid_grant.
  void forget_grants();
  int refresh_grants() const;
  int code_grants() const;
  // Whether userinfo accepts this bearer token.
  bool token_valid(const std::string& access_token) const;
  // The access token issued last (empty before the first).
  std::string last_access_token() const;

  // The browser's part: follows the authorization URL and returns the Location of the redirect.
  std::string authorize(const std::string& authorize_url);

  std::string sub = "user-1";
  std::string email = "user@vantrel.example";
  std::string name = "Test User";

 private:
  void handle(const TestHttpRequest& req, TestHttpResponder& res);
  void token(const TestHttpRequest& req, TestHttpResponder& res);
  std::string issue(const std::string& nonce, bool with_id_token);

  struct Code {
    std::string challenge, redirect_uri, nonce;
  };
  std::string client_id_;
  mutable std::mutex mutex_;
  std::int64_t lifetime_ = 3600;
  bool decline_ = false;
  std::optional<std::tuple<int, std::string, std::string>> scripted_;
  std::map<std::string, std::optional<std::string>> claim_changes_;
  std::map<std::string, Code> codes_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  std::string last_access_;
  int refresh_grants_ = 0;
  int code_grants_ = 0;
  int counter_ = 0;
  HttpTestServer server_;
};

}  // namespace support
