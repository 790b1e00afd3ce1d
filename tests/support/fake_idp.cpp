#include "support/fake_idp.hpp"

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "record/form.hpp"

namespace support {
namespace {

std::string b64url(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
  }
  return out;
}

std::string random_text() {
  std::array<unsigned char, 24> bytes{};
  RAND_bytes(bytes.data(), bytes.size());
  return b64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string s256(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d.data());
  return b64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string jwt(const nlohmann::json& claims) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims.dump()) + "." +
         b64url(random_text());
}

}  // namespace

FakeIdp::FakeIdp(std::string client_id)
    : client_id_(std::move(client_id)),
      server_([this](const TestHttpRequest& req, TestHttpResponder& res) { handle(req, res); }) {}

// The handlers use this object's members: they end before the members go.
FakeIdp::~FakeIdp() { server_.stop(); }

std::string FakeIdp::issuer() const { return server_.url("") + "/application/o/revazi/"; }

void FakeIdp::set_access_lifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}
void FakeIdp::decline_next() {
  std::lock_guard lock(mutex_);
  decline_ = true;
}
void FakeIdp::script_token_reply(int status, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  scripted_.emplace(status, std::move(content_type), std::move(body));
}
void FakeIdp::script_id_token_claims(std::map<std::string, std::optional<std::string>> changes) {
  std::lock_guard lock(mutex_);
  claim_changes_ = std::move(changes);
}
void FakeIdp::forget_grants() {
  std::lock_guard lock(mutex_);
  refresh_tokens_.clear();
}
int FakeIdp::refresh_grants() const {
  std::lock_guard lock(mutex_);
  return refresh_grants_;
}
int FakeIdp::code_grants() const {
  std::lock_guard lock(mutex_);
  return code_grants_;
}
bool FakeIdp::token_valid(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  return access_tokens_.count(access_token) > 0;
}

std::string FakeIdp::last_access_token() const {
  std::lock_guard lock(mutex_);
  return last_access_;
}

std::string FakeIdp::issue(const std::string& nonce, bool with_id_token) {
  // Called with mutex_ held.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string access = jwt({{"iss", issuer()},
                                  {"aud", client_id_},
                                  {"sub", sub},
                                  {"scope", "openid offline_access"},
                                  {"exp", now + lifetime_},
                                  {"jti", std::to_string(++counter_)}});
  const std::string refresh = random_text();
  access_tokens_.insert(access);
  last_access_ = access;
  refresh_tokens_.insert(refresh);
  nlohmann::json reply{{"access_token", access},
                       {"token_type", "Bearer"},
                       {"expires_in", lifetime_},
                       {"refresh_token", refresh},
                       {"scope", "openid email profile revazi:ai revazi:catalog offline_access"}};
  if (with_id_token) {
    nlohmann::json claims{{"iss", issuer()},   {"aud", client_id_}, {"sub", sub},
                          {"email", email},    {"name", name},      {"nonce", nonce},
                          {"exp", now + 3600}, {"iat", now}};
    for (auto& [k, v] : claim_changes_) {
      if (v) {
        claims[k] = *v;
      } else {
        claims.erase(k);
      }
    }
    claim_changes_.clear();
    reply["id_token"] = jwt(claims);
  }
  return reply.dump();
}

void FakeIdp::token(const TestHttpRequest& req, TestHttpResponder& res) {
  std::unique_lock lock(mutex_);
  if (scripted_) {
    auto [status, type, body] = *scripted_;
    scripted_.reset();
    lock.unlock();
    res.reply(status, body, type);
    return;
  }
  auto bad = [&](const char* error) {
    lock.unlock();
    res.reply(400, nlohmann::json{{"error", error}}.dump());
  };
  if (req.form("client_id") != client_id_) return bad("invalid_client");
  const auto grant = req.form("grant_type").value_or("");
  if (grant == "authorization_code") {
    auto it = codes_.find(req.form("code").value_or(""));
    if (it == codes_.end()) return bad("invalid_grant");
    Code code = it->second;
    codes_.erase(it);
    if (req.form("redirect_uri") != code.redirect_uri) return bad("invalid_grant");
    if (s256(req.form("code_verifier").value_or("")) != code.challenge) return bad("invalid_grant");
    ++code_grants_;
    std::string body = issue(code.nonce, true);
    lock.unlock();
    res.reply(200, body);
    return;
  }
  if (grant == "refresh_token") {
    ++refresh_grants_;
    auto it = refresh_tokens_.find(req.form("refresh_token").value_or(""));
    if (it == refresh_tokens_.end()) return bad("invalid_grant");
    refresh_tokens_.erase(it);  // rotation: a refresh token works once
    std::string body = issue("", false);
    lock.unlock();
    res.reply(200, body);
    return;
  }
  bad("unsupported_grant_type");
}

void FakeIdp::handle(const TestHttpRequest& req, TestHttpResponder& res) {
  const std::string base = "/application/o/revazi/";
  if (req.path == base + ".well-known/openid-configuration") {
    const std::string root = server_.url("");
    res.reply(200, nlohmann::json{{"issuer", issuer()},
                                  {"authorization_endpoint", root + "/application/o/authorize/"},
                                  {"token_endpoint", root + "/application/o/token/"},
                                  {"userinfo_endpoint", root + "/application/o/userinfo/"},
                                  {"jwks_uri", root + base + "jwks/"},
                                  {"code_challenge_methods_supported", {"S256"}}}
                       .dump());
    return;
  }
  if (req.path == "/application/o/authorize/") {
    const std::string redirect = req.param("redirect_uri").value_or("");
    const std::string state = req.param("state").value_or("");
    std::string location;
    {
      std::lock_guard lock(mutex_);
      if (req.param("client_id") != client_id_ || req.param("response_type") != "code" ||
          req.param("code_challenge_method") != "S256" ||
          !redirect.starts_with("http://127.0.0.1:")) {
        res.reply(400, R"({"error":"invalid_request"})");
        return;
      }
      if (decline_) {
        decline_ = false;
        location = redirect + "?error=access_denied&error_description=" +
                   record::form_urlencode("The user declined") +
                   "&state=" + record::form_urlencode(state);
      } else {
        const std::string code = random_text();
        codes_[code] = {req.param("code_challenge").value_or(""), redirect,
                        req.param("nonce").value_or("")};
        location = redirect + "?code=" + record::form_urlencode(code) +
                   "&state=" + record::form_urlencode(state);
      }
    }
    res.reply(302, "", "text/plain", {{"Location", location}});
    return;
  }
  if (req.path == "/application/o/token/" && req.method == "POST") {
    token(req, res);
    return;
  }
  if (req.path == "/application/o/userinfo/") {
    const std::string auth = req.header("authorization").value_or("");
    if (auth.starts_with("Bearer ") && token_valid(auth.substr(7))) {
      res.reply(200, nlohmann::json{{"sub", sub}}.dump());
    } else {
      res.reply(401, R"({"error":"invalid_token"})");
    }
    return;
  }
  res.reply(404, R"({"error":"not_found"})");
}

std::string FakeIdp::authorize(const std::string& authorize_url) {
  if (!authorize_url.starts_with(server_.url(""))) return {};
  return browse(authorize_url).location;
}

BrowsedPage browse(const std::string& url, const std::string& accept_language) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return {};
  const auto slash = url.find('/', prefix.size());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get,
                                        slash == std::string::npos ? "/" : url.substr(slash), 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!accept_language.empty()) req.set(bhttp::field::accept_language, accept_language);
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[bhttp::field::location])};
}

}  // namespace support
