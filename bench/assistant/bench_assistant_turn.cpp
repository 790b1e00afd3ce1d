// What a turn costs beyond the model and the window, with a 200-message history:
//  - per model call, the time from the fake NimbusWay's done frame to the agent's next model
//    request, the reply being a call of an unknown tool that the agent rejects;
//  - per window call, the done frame to the window's tool_request, and the window's tool_result
//    to the next model request;
//  - beside them, a bare loopback client that posts the same body to the same fake and reads the
//    stream to its end before posting again (the fake's and the loopback's own share);
//  - memory: the agent's peak resident set over one turn whose history holds 40 pictures of
//    1 MiB (while it takes in the send, then over the model calls alone), beside the history's
//    size and the agent's resident set at rest before it.
// p50 and p99 of 1,000 gaps each. The agent is the real binary, signed in against the fakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/proc_status.hpp"
#include "../common/signed_in_agent.hpp"
#include "support/fake_window.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using support::FakeNimbusWay;

namespace {

constexpr std::size_t kSamples = 1000;
constexpr std::size_t kHistory = 200;
constexpr std::size_t kPictures = 40;
constexpr std::size_t kPictureBytes = 1u << 20;
constexpr const char* kTurnPath = "/v1/ai/assistant-turn";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// When each model request reached the fake and when the fake had written the reply's done frame.
struct Timeline {
  std::mutex mutex;
  std::vector<Clock::time_point> arrived;
  std::vector<Clock::time_point> done;
  std::vector<Clock::time_point> window_asked;  // tool_request events seen by the window

  void clear() {
    std::lock_guard lock(mutex);
    arrived.clear();
    done.clear();
    window_asked.clear();
  }
};

// Every request is answered with the same frames; the done frame goes last.
support::TestHttpScript timed_reply(std::shared_ptr<Timeline> timeline,
                                    std::vector<std::string> frames) {
  return [timeline, frames = std::move(frames)](const support::TestHttpRequest&,
                                                support::TestHttpResponder& out) {
    {
      std::lock_guard lock(timeline->mutex);
      timeline->arrived.push_back(Clock::now());
    }
    out.start_stream(200, "text/event-stream");
    for (const auto& f : frames) out.chunk(f);
    {
      std::lock_guard lock(timeline->mutex);
      timeline->done.push_back(Clock::now());
    }
    out.end_stream();
  };
}

// A history of the given length: a person's line, a tool call, its result and a reply, again and
// again; with pictures, every fifth message is a person's message with one picture.
json history(std::size_t pictures) {
  json out = json::array();
  const std::string picture = "data:image/png;base64," + std::string(kPictureBytes, 'A');
  std::size_t with_picture = 0;
  for (std::size_t i = 0; out.size() < kHistory; ++i) {
    const std::string id = "h" + std::to_string(i);
    if (with_picture < pictures) {
      out.push_back(json{{"role", "user"},
                         {"content",
                          {{{"type", "text"}, {"text", "how does this look?"}},
                           {{"type", "image_url"}, {"image_url", {{"url", picture}}}}}}});
      ++with_picture;
    } else {
      out.push_back(json{{"role", "user"}, {"content", "make the bracket 2 mm thicker " + id}});
    }
    out.push_back(json{{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls",
                        {{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "slice"}, {"arguments", "{}"}}}}}}});
    out.push_back(
        json{{"role", "tool"},
             {"tool_call_id", id},
             {"content",
              json{{"sliced", true}, {"layers", 412}, {"notes", std::string(300, 'n')}}.dump()}});
    out.push_back(json{{"role", "assistant"}, {"content", std::string(240, 'r')}});
  }
  return out;
}

// What one turn asked: its model requests and its window requests, counted in the timeline.
struct TurnCounts {
  std::size_t requests = 0;
  std::size_t asks = 0;
};

// Runs turns with the history until `samples` request-to-request gaps are in; each turn ends at
// the budget of model calls.
std::vector<TurnCounts> run_turns(bench::SignedInAgent& agent, support::FakeWindow& window,
                                  Timeline& timeline, const json& history_json,
                                  const std::string& prefix, std::size_t samples) {
  std::vector<TurnCounts> out;
  std::size_t gaps = 0;
  TurnCounts seen;
  for (int turn = 1; gaps < samples; ++turn) {
    const std::string id = prefix + std::to_string(turn);
    agent.chat->result("agent.assistant.send",
                       json{{"turn_id", id}, {"text", "bench"}, {"history", history_json}});
    if (window.wait_final(id, std::chrono::seconds(300)).is_null()) {
      throw std::runtime_error("turn " + id + " did not end");
    }
    agent.chat->call("agent.prefs.get");  // reads the events the chat session was sent
    std::lock_guard lock(timeline.mutex);
    TurnCounts now{timeline.arrived.size(), timeline.window_asked.size()};
    out.push_back({now.requests - seen.requests, now.asks - seen.asks});
    seen = now;
    gaps += out.back().requests > 0 ? out.back().requests - 1 : 0;
  }
  return out;
}

// Gaps from each done frame to the next request of the same turn.
std::vector<double> done_to_next(const Timeline& t, const std::vector<TurnCounts>& turns,
                                 std::size_t samples) {
  std::vector<double> out;
  std::size_t first = 0;
  for (const auto& turn : turns) {
    for (std::size_t i = first; i + 1 < first + turn.requests && out.size() < samples; ++i) {
      out.push_back(micros(t.arrived[i + 1] - t.done[i]));
    }
    first += turn.requests;
  }
  return out;
}

// A plain HTTP/1.1 client on one kept-alive loopback connection.
class BareClient {
 public:
  explicit BareClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to the fake failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~BareClient() { ::close(fd_); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Posts the body and reads the chunked event stream to its last chunk.
  void post(const std::string& path, const std::string& body) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Accept: text/event-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send to the fake failed");
      sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[16384];
    while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("the fake closed the stream");
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

void print(const char* what, const std::vector<double>& us) {
  const bench::Percentiles p = bench::percentiles(us);
  std::printf("%-44s p50 %9.1f us  p99 %9.1f us  (%zu)\n", what, p.p50_us, p.p99_us, us.size());
}

}  // namespace

int main() {
  bench::SignedInAgent agent;
  support::FakeWindow window(agent.port, agent.token);
  auto timeline = std::make_shared<Timeline>();
  const json plain_history = history(0);
  std::printf("history: %zu messages, %zu bytes as JSON\n", plain_history.size(),
              plain_history.dump().size());

  // Memory first, while the agent has done nothing else: its resident set at rest, the peak
  // while it takes in the send, and the peak over the ten model calls of the turn alone. The
  // window holds the scene back a moment so that the send is taken in before the calls begin.
  {
    const json pictured = history(kPictures);
    const json scene{{"objects", json::array()}};
    window.on("window.scene_state", [scene](const json&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return support::FakeWindow::ok(scene);
    });
    const long idle_kib = bench::proc_status_kib(agent.process->pid(), "VmRSS");
    bench::reset_peak(agent.process->pid());
    std::vector<std::string> rejected{FakeNimbusWay::tool_call_frame("c1", "nope", "{}"),
                                      FakeNimbusWay::done_frame("tool_calls")};
    std::vector<support::TestHttpScript> replies(9, FakeNimbusWay::sse(rejected));
    replies.push_back(FakeNimbusWay::sse(
        {FakeNimbusWay::delta_frame("looks fine"), FakeNimbusWay::done_frame("stop")}));
    agent.cloud.script_turns(std::move(replies));
    agent.chat->result("agent.assistant.send",
                       json{{"turn_id", "m1"}, {"text", "bench"}, {"history", pictured}});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long intake_peak_kib = bench::proc_status_kib(agent.process->pid(), "VmHWM");
    const long settled_kib = bench::proc_status_kib(agent.process->pid(), "VmRSS");
    bench::reset_peak(agent.process->pid());
    const json final_event = window.wait_final("m1", std::chrono::seconds(300));
    if (final_event.is_null()) throw std::runtime_error("the picture turn did not end");
    agent.chat->call("agent.prefs.get");
    const long calls_peak_kib = bench::proc_status_kib(agent.process->pid(), "VmHWM");
    window.on("window.scene_state",
              [scene](const json&) { return support::FakeWindow::ok(scene); });
    const auto requests = agent.cloud.requests_to(kTurnPath);
    std::size_t largest = 0;
    for (const auto& r : requests) largest = std::max(largest, r.body.size());
    std::printf("pictures: %zu of %zu KiB in %zu messages, history %.1f MiB as JSON\n", kPictures,
                kPictureBytes / 1024, pictured.size(), double(pictured.dump().size()) / (1 << 20));
    std::printf(
        "memory: idle RSS %.1f MiB; peak while taking in the send %.1f MiB; RSS after it "
        "%.1f MiB; peak over the model calls %.1f MiB\n",
        idle_kib / 1024.0, intake_peak_kib / 1024.0, settled_kib / 1024.0, calls_peak_kib / 1024.0);
    std::printf("        %zu model requests, largest body %.1f MiB, final event %s\n",
                requests.size(), double(largest) / (1 << 20),
                final_event.value("kind", "?").c_str());
  }

  // Model calls: every reply calls a tool that does not exist; the agent rejects it and asks again.
  {
    agent.cloud.route(kTurnPath,
                      timed_reply(timeline, {FakeNimbusWay::tool_call_frame("c1", "nope", "{}"),
                                             FakeNimbusWay::done_frame("tool_calls")}));
    const auto turns = run_turns(agent, window, *timeline, plain_history, "r", kSamples);
    std::lock_guard lock(timeline->mutex);
    print("model call: done -> next request", done_to_next(*timeline, turns, kSamples));
  }

  // Window calls: every reply slices, which the window answers at once.
  std::string last_body;
  {
    timeline->clear();
    window.on("window.slice", [timeline](const json&) {
      {
        std::lock_guard lock(timeline->mutex);
        timeline->window_asked.push_back(Clock::now());
      }
      return support::FakeWindow::ok(json{{"sliced", true}});
    });
    agent.cloud.route(kTurnPath,
                      timed_reply(timeline, {FakeNimbusWay::tool_call_frame("c1", "slice", "{}"),
                                             FakeNimbusWay::done_frame("tool_calls")}));
    const auto turns = run_turns(agent, window, *timeline, plain_history, "w", kSamples);
    std::lock_guard lock(timeline->mutex);
    std::vector<double> to_window, to_next;
    std::size_t first_request = 0;
    std::size_t first_ask = 0;
    for (const auto& turn : turns) {
      // The k-th reply of a turn is the slice call that the k-th window request carries.
      for (std::size_t k = 0; k < turn.asks && to_next.size() < kSamples; ++k) {
        const auto asked = timeline->window_asked[first_ask + k];
        to_window.push_back(micros(asked - timeline->done[first_request + k]));
        if (k + 1 < turn.requests) {
          to_next.push_back(micros(timeline->arrived[first_request + k + 1] - asked));
        }
      }
      first_request += turn.requests;
      first_ask += turn.asks;
    }
    print("window call: done -> tool_request", to_window);
    print("window call: tool_result -> next request", to_next);
    last_body = agent.cloud.requests_to(kTurnPath).back().body;
  }

  // The same body from a bare client: what the fake and the loopback take by themselves.
  {
    timeline->clear();
    agent.cloud.route(kTurnPath,
                      timed_reply(timeline, {FakeNimbusWay::tool_call_frame("c1", "nope", "{}"),
                                             FakeNimbusWay::done_frame("tool_calls")}));
    BareClient client(static_cast<std::uint16_t>(
        std::stoi(agent.cloud.base_url().substr(agent.cloud.base_url().rfind(':') + 1))));
    for (std::size_t i = 0; i <= kSamples; ++i) client.post(kTurnPath, last_body);
    std::lock_guard lock(timeline->mutex);
    print("bare client: done -> next request",
          done_to_next(*timeline, {TurnCounts{kSamples + 1, 0}}, kSamples));
    std::printf("request body: %zu bytes\n", last_body.size());
  }
  return 0;
}
