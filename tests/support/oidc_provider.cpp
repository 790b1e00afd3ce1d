/*
 * Runs a Node provider as a child process, learns its address from the first line it prints, and
 * then drives it in two ways: short HTTP requests to its admin and user routes, and runs of
 * browser.mjs that follow an authorization URL. The constructor finds the issuer before anything
 * else can be asked, since the port of each request is taken from it. Calls block until their
 * request or browser run has ended.
 */
#include "support/oidc_provider.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace support {

OidcProvider::OidcProvider(std::filesystem::path dir, std::string client_id)
    : dir_(std::move(dir)), client_id_(std::move(client_id)) {
  node_ = std::make_unique<AgentProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"node", (dir_ / "provider.mjs").string(), client_id_},
      std::map<std::string, std::string>{});
  // Looks up to 1000 times, 10 ms apart, so the wait is about ten seconds. Output is parsed only
  // once it holds a newline, as a line without one may be half written.
  for (int i = 0; i < 1000 && issuer_.empty(); ++i) {
    const std::string out = node_->stdout_text();
    if (auto end = out.find('\n'); end != std::string::npos) {
      issuer_ = nlohmann::json::parse(out.substr(0, end)).at("issuer").get<std::string>();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (issuer_.empty())
    throw std::runtime_error("oidc provider did not start: " + node_->stderr_text());
  port_ = static_cast<std::uint16_t>(std::stoi(issuer_.substr(issuer_.rfind(':') + 1)));
}

OidcProvider::~OidcProvider() = default;

// Opens a new connection for each request and closes it on return. Connection and protocol errors
// throw, but an HTTP error status does not: it shows only through `status`, which may be null.
std::string OidcProvider::request(const std::string& method, const std::string& target,
                                  const std::string& bearer, int* status) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer);
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buf, res);
  if (status) *status = static_cast<int>(res.result_int());
  return res.body();
}

void OidcProvider::set_access_lifetime(int seconds) {
  request("POST", "/admin/ttl?access=" + std::to_string(seconds), "", nullptr);
}
void OidcProvider::forget_grants() { request("POST", "/admin/forget", "", nullptr); }
// Asks the provider afresh at each call; a reply that is not JSON or lacks the member throws.
int OidcProvider::code_grants() {
  return nlohmann::json::parse(request("GET", "/admin/counts", "", nullptr)).at("code");
}
int OidcProvider::refresh_grants() {
  return nlohmann::json::parse(request("GET", "/admin/counts", "", nullptr)).at("refresh");
}
// Every status but 200 counts as not accepted, while a failed connection throws.
bool OidcProvider::userinfo_accepts(const std::string& access_token) {
  int status = 0;
  request("GET", "/me", access_token, &status);
  return status == 200;
}

OidcProvider::Page OidcProvider::browse(const std::string& authorize_url) {
  auto run = run_agent_to_end("/usr/bin/env",
                              {"node", (dir_ / "browser.mjs").string(), authorize_url}, {});
  // A failed run comes back as status 0, which no HTTP reply carries, with the browser's error
  // output as the body. redirect_of returns a bare string with no room for that, so it throws
  // instead.
  if (run.status != 0) return {0, run.err};
  auto page = nlohmann::json::parse(run.out);
  return {page.at("status").get<int>(), page.at("body").get<std::string>(),
          page.at("callback_ms").get<double>()};
}

std::string OidcProvider::redirect_of(const std::string& authorize_url) {
  auto run = run_agent_to_end(
      "/usr/bin/env", {"node", (dir_ / "browser.mjs").string(), authorize_url, "user-1", "--stop"},
      {});
  if (run.status != 0) throw std::runtime_error("browser leg failed: " + run.err);
  return nlohmann::json::parse(run.out).at("callback").get<std::string>();
}

}  // namespace support
