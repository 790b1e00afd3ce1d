// Streamed delta latency: the fake NimbusWay service writes a delta frame carrying its own send
// time (steady clock), the agent forwards it as agent.ai.stream_event, the client notes when it
// arrives. 10,000 deltas, p50 and p99, beside a bare loopback HTTP reader of the same stream in
// the same run; then again with every frame written as 1-byte chunks.
#include <algorithm>
#include <atomic>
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

#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/recording_browser.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Both the number of frames the fake service writes and the number each reader must collect; main
// gives up on the run when either side returns fewer.
constexpr int kDeltas = 10000;
// Written by main before each pair of runs and read by the stream handler. Atomic so the two may
// run on different threads.
std::atomic<bool> g_one_byte{false};

// The service and both readers call this in the same process, on the same steady clock, so
// subtracting a stamp carried in a frame from a later reading gives a true elapsed time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A file that does not exist yet yields an empty string rather than an error; the sign-in loop in
// main relies on this while it polls.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void stream_handler(const support::TestHttpRequest&, support::TestHttpResponder& res) {
  res.start_stream(200, "text/event-stream");
  // Loaded once per request, so one stream never mixes whole-frame and 1-byte writes.
  const bool one_byte = g_one_byte.load();
  for (int i = 0; i < kDeltas; ++i) {
    // The stamp is taken before the first byte is written. With 1-byte chunks, the measured
    // latency therefore includes the time to write the whole frame.
    const std::string frame =
        "event: delta\ndata: {\"text\":\"" + std::to_string(now_ns()) + "\"}\n\n";
    if (one_byte) {
      for (char c : frame) res.chunk(std::string_view(&c, 1));
    } else {
      res.chunk(frame);
    }
    // Spacing the frames: a short pause between them (the responder sleeps in milliseconds).
    if (i % 10 == 9) res.pause(std::chrono::milliseconds(1));
  }
  // This closing event has no text field, so the bare reader does not count it as a delta.
  res.chunk("event: done\ndata: {\"ok\":true}\n\n");
  res.end_stream();
}

struct Stats {
  double p50_us, p99_us;
};

// Takes its samples by value, so sorting leaves the caller's order alone. With 10,000 samples p50
// is index 5000 and p99 is index 9900, divided by 1000 to turn nanoseconds into microseconds.
// Needs at least one sample.
Stats stats(std::vector<std::int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2] / 1000.0, ns[ns.size() * 99 / 100] / 1000.0};
}

// The bare reader: a plain HTTP/1.1 POST over a socket, the chunked body read as it comes.
std::vector<std::int64_t> bare_reader(std::uint16_t port) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/ai/geometry-suggest", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = R"({"prompt":"bench","stream":true})";
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Lifts Beast's cap on body size, so the length of the stream cannot end the read with an error.
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buf, parser);
  std::string pending;
  std::vector<std::int64_t> latencies;
  while (!parser.is_done()) {
    char tmp[65536];
    // buffer_body writes into memory the caller lends it, so the pointer and the size have to be
    // set again before each read.
    parser.get().body().data = tmp;
    parser.get().body().size = sizeof tmp;
    boost::system::error_code ec;
    bhttp::read_some(socket, buf, parser, ec);
    // need_buffer only says that the lent buffer is used up; the bytes in it are good, so the loop
    // carries on. Other errors end the loop and leave a short result for main to notice.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
    // After the read, size holds the space left over, so the bytes received are the difference:
    // 65536 minus 65486 left means 50 new bytes.
    pending.append(tmp, sizeof tmp - parser.get().body().size);
    std::size_t pos;
    // Chunk boundaries need not match frame boundaries. One read may complete several frames or
    // none, and an unfinished tail stays in pending until later bytes bring its blank line.
    while ((pos = pending.find("\n\n")) != std::string::npos) {
      const std::string frame = pending.substr(0, pos);
      pending.erase(0, pos + 2);
      const auto t = frame.find("\"text\":\"");
      // The searched key is 8 characters long, so t + 8 is the first digit of the stamp; stoll
      // stops at the closing quote.
      if (t != std::string::npos) latencies.push_back(now_ns() - std::stoll(frame.substr(t + 8)));
    }
  }
  return latencies;
}

}  // namespace

int main() {
  support::FakeIdp idp("bench-client");
  support::FakeNimbusWay cloud;
  cloud.route("/v1/ai/geometry-suggest", stream_handler);
  support::TempDir dir;
  // The agent gets this browser's directory as its PATH, so the sign-in page it opens ends up as a
  // URL in the record file instead of on a screen.
  const support::RecordingBrowser browser(dir.path());
  const fs::path& record = browser.opened;
  support::AgentProcess agent(AGENT_EXECUTABLE, {"run"},
                              {{"XDG_DATA_HOME", dir.path().string()},
                               {"PATH", browser.path()},
                               {"ROZOVA_RIZADADER_IVARUD_OZ", idp.client_id()},
                               {"VADADA_DEDIDADOZ_OZUDOD", idp.issuer()},
                               {"NIMBUSWAY_BASE_URL", cloud.base_url()}});
  auto ready = agent.wait_for_log("agent ready");
  if (!ready) return 1;
  const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
  // Read only after the ready log line, and presented in the hello call before any other request.
  const std::string token =
      json::parse(read(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
  support::WsClient ws(port, "/rpc", std::chrono::seconds(60));
  ws.call({{"jsonrpc", "2.0"},
           {"id", 0},
           {"method", "hello"},
           {"params", {{"token", token}, {"client_id", "ui-bench"}}}});

  // Sign in, the bench playing the browser.
  ws.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "agent.identity.signIn"}}.dump());
  std::string url;
  while (url.empty()) {
    std::istringstream in(read(record));
    std::getline(in, url);
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string callback = idp.authorize(url);
  {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    const auto slash = callback.find('/', 17);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"),
               static_cast<std::uint16_t>(std::stoi(callback.substr(17, slash - 17)))});
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, callback.substr(slash), 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    boost::beast::flat_buffer b;
    bhttp::response<bhttp::string_body> r;
    bhttp::read(s, b, r);
  }
  // Passes over the sign-in reply and other events until the signed_in event arrives, so the timed
  // calls below start with a signed-in agent.
  while (true) {
    auto text = ws.recv();
    if (!text) return 1;
    auto msg = json::parse(*text);
    if (msg.value("method", "") == "agent.identity.event" && msg["params"]["kind"] == "signed_in")
      break;
  }

  auto through_agent = [&](int id) {
    std::vector<std::int64_t> latencies;
    ws.send(json{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "agent.ai.geometrySuggest"},
                 {"params", {{"prompt", "bench"}}}}
                .dump());
    bool replied = false;
    // Waits for both the full count of deltas and the reply, without assuming which comes last.
    // Stopping early would leave messages in the socket for the next run to count as its own.
    while (static_cast<int>(latencies.size()) < kDeltas || !replied) {
      auto text = ws.recv();
      if (!text) break;
      // Taken before the JSON is parsed, so this client's parsing of the message is not counted in
      // its latency.
      const auto at = now_ns();
      auto msg = json::parse(*text);
      if (msg.contains("id")) {
        replied = true;
        continue;
      }
      if (msg.value("method", "") == "agent.ai.stream_event") {
        latencies.push_back(at - std::stoll(msg["params"]["delta"].get<std::string>()));
      }
    }
    return latencies;
  };

  for (bool one_byte : {false, true}) {
    // Set before either request goes out. The agent and the bare reader then run one after the
    // other, so each has the service to itself.
    g_one_byte = one_byte;
    auto agent_lat = through_agent(one_byte ? 11 : 10);
    auto bare_lat = bare_reader(cloud.server().port());
    // Checked before stats, which would index past the end of an empty vector.
    if (agent_lat.size() < kDeltas || bare_lat.size() < kDeltas) {
      std::fprintf(stderr, "lost deltas: agent %zu, bare %zu\n", agent_lat.size(), bare_lat.size());
      return 1;
    }
    const Stats a = stats(agent_lat), b = stats(bare_lat);
    std::printf("streamed delta latency, %s chunks (%d deltas, microseconds)\n",
                one_byte ? "1-byte" : "whole-frame", kDeltas);
    std::printf("  chunk -> agent.ai.stream_event   p50 %9.1f   p99 %9.1f\n", a.p50_us, a.p99_us);
    std::printf("  chunk -> bare loopback reader    p50 %9.1f   p99 %9.1f\n", b.p50_us, b.p99_us);
  }
  return 0;
}
