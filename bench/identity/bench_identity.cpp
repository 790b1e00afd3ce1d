// Sign-in round trip: agent.identity.signIn to the signed_in event, against the npm OpenID
// Connect provider, with the browser's leg (the provider's login and consent pages, up to the
// redirect to the agent) timed apart; beside the same code flow (discovery, authorization with the
// same browser leg, code exchange) made by a bare client. Median of 20 each. Everything runs on
// 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "identity/oidc.hpp"
#include "record/form.hpp"
#include "support/agent_process.hpp"
#include "support/oidc_provider.hpp"
#include "support/recording_browser.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A file that does not exist reads as an empty string, so a record that has not been written yet
// counts as zero lines.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Reply {
  int status;
  std::string body;
  std::string location;
};

Reply request(const std::string& url, const std::string& method = "GET",
              const std::string& body = "") {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const std::string prefix = "http://127.0.0.1:";
  const auto slash = url.find('/', prefix.size());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{method == "POST" ? bhttp::verb::post : bhttp::verb::get,
                                         url.substr(slash), 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[bhttp::field::location])};
}

// Takes a copy, so the caller's samples keep their order. The input must not be empty. For 20
// samples it returns v[10], the upper of the two middle values, without averaging them.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRounds = 20;
  support::OidcProvider idp(OIDC_PROVIDER_DIR, "bench-client");
  support::TempDir dir;
  const support::RecordingBrowser browser(dir.path());
  const fs::path& record = browser.opened;
  // The data folder lies in the temporary directory, where the endpoint file is read below, and
  // PATH leads the agent to the recording browser. The agent is declared after the provider and
  // the directory, so it is destroyed before them.
  support::AgentProcess agent(AGENT_EXECUTABLE, {"run"},
                              {{"XDG_DATA_HOME", dir.path().string()},
                               {"PATH", browser.path()},
                               {"ROZOVA_RIZADADER_IVARUD_OZ", idp.client_id()},
                               {"VADADA_DEDIDADOZ_OZUDOD", idp.issuer()},
                               {"NIMBUSWAY_BASE_URL", "http://127.0.0.1:9"}});
  auto ready = agent.wait_for_log("agent ready");
  if (!ready) {
    std::fprintf(stderr, "agent did not start\n%s", agent.stderr_text().c_str());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
  const std::string token =
      json::parse(read(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
  support::WsClient ws(port);
  // The connection introduces itself with the token before any sign-in. It uses id 0; the rounds
  // use ids from 1 up.
  ws.call({{"jsonrpc", "2.0"},
           {"id", 0},
           {"method", "hello"},
           {"params", {{"token", token}, {"client_id", "ui-bench"}}}});

  std::vector<double> total_ms, browser_ms, agent_ms, bare_ms;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms up (discovery, connections)
    // The record grows across rounds, so the lines already there are counted to tell this round's
    // URL from older ones. This must happen before the request is sent, or a quick agent's new
    // line would be counted as old.
    const std::string before_text = read(record);
    const auto lines_before =
        static_cast<std::size_t>(std::count(before_text.begin(), before_text.end(), '\n'));
    const auto t0 = Clock::now();
    ws.send(
        json{{"jsonrpc", "2.0"}, {"id", round + 1}, {"method", "agent.identity.signIn"}}.dump());
    std::string url;
    while (url.empty()) {
      std::istringstream in(read(record));
      std::string line;
      std::size_t n = 0;
      while (std::getline(in, line)) {
        if (++n > lines_before) url = line;
      }
      // The pause sets how finely the opened URL is noticed; the delay falls before b0 and so
      // counts toward the agent's part.
      if (url.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The browser leg ends where the agent's listener takes the redirect.
    const auto b0 = Clock::now();
    const auto page = idp.browse(url);
    // Takes the callback's own time back out of the browser leg. If browse() takes 30 ms and
    // callback_ms is 5, b1 - b0 is 25 ms and the other 5 ms stay with the agent.
    const auto b1 = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(page.callback_ms));
    if (page.status != 200) {
      std::fprintf(stderr, "browser leg failed: %s\n", page.body.c_str());
      return 1;
    }
    // The reply to signIn and other notifications arrive on the same connection and are skipped. A
    // reply has no method, so value() yields an empty string for it.
    while (true) {
      auto text = ws.recv();
      if (!text) return 1;
      auto msg = json::parse(*text);
      if (msg.value("method", "") == "agent.identity.event" && msg["params"]["kind"] == "signed_in")
        break;
    }
    const auto t1 = Clock::now();
    if (round == 0) continue;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    total_ms.push_back(ms(t1 - t0));
    browser_ms.push_back(ms(b1 - b0));
    // With a total of 40 ms and a browser leg of 25 ms, this records 15 ms.
    agent_ms.push_back(ms((t1 - t0) - (b1 - b0)));
  }

  // The same code flow by a bare client: discovery, authorization (redirect), code exchange.
  for (int round = 0; round <= kRounds; ++round) {
    const auto t0 = Clock::now();
    const Reply discovery = request(idp.issuer() + "/.well-known/openid-configuration");
    const auto meta = json::parse(discovery.body);
    // A fresh verifier is made each round. Its challenge goes with the authorization request and
    // the verifier itself with the code exchange, where the provider checks that the two belong
    // together.
    const std::string verifier = identity::oidc::random_url_token(64);
    const std::string challenge = identity::oidc::code_challenge(verifier);
    // The redirect address must be the same here and in the code exchange. The code is taken from
    // the redirect's location, so this flow runs no listener for it.
    const std::string auth_url = meta["authorization_endpoint"].get<std::string>() +
                                 "?response_type=code&client_id=bench-client&redirect_uri=" +
                                 record::form_urlencode("http://127.0.0.1:1/callback") +
                                 "&scope=openid&state=s&nonce=n&code_challenge=" + challenge +
                                 "&code_challenge_method=S256";
    const auto b0 = Clock::now();
    const std::string location = idp.redirect_of(auth_url);
    const auto leg = Clock::now() - b0;
    const auto code_pos = location.find("code=") + 5;
    // From ...?code=abc&state=s this cuts out abc. If no & follows, the count is very large and
    // substr stops at the end of the string.
    const std::string code = location.substr(code_pos, location.find('&', code_pos) - code_pos);
    const Reply tokens = request(meta["token_endpoint"].get<std::string>(), "POST",
                                 "grant_type=authorization_code&code=" + code + "&redirect_uri=" +
                                     record::form_urlencode("http://127.0.0.1:1/callback") +
                                     "&client_id=bench-client&code_verifier=" + verifier);
    const auto t1 = Clock::now();
    if (tokens.status != 200) {
      std::fprintf(stderr, "bare code exchange failed: %s\n", tokens.body.c_str());
      return 1;
    }
    // Round 0 is dropped here as well. What remains after taking off the browser leg is mainly
    // discovery and the code exchange, each on a new connection.
    if (round > 0) {
      bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0 - leg).count());
    }
  }
  // Each median is taken on its own, so the browser and agent figures need not add up exactly to
  // the total.
  std::printf("sign-in round trip (median of %d, ms)\n", kRounds);
  std::printf("  agent signIn -> signed_in, total          %8.3f\n", median(total_ms));
  std::printf("  of which the browser leg                   %8.3f\n", median(browser_ms));
  std::printf("  agent part (total minus browser leg)       %8.3f\n", median(agent_ms));
  std::printf("  bare client code flow, browser leg apart    %8.3f\n", median(bare_ms));
  return 0;
}
