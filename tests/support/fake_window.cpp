/*
 * Plays a window over one socket: the constructor finishes the hello exchange, then a thread takes
 * over reading. That thread stores replies and events, and answers each tool request with the
 * scripted function for its name. Tests read copies of the stored lists or block in wait_final,
 * which changed_ wakes; mutex_ guards what the two sides share.
 */
#include "support/fake_window.hpp"

#include <stdexcept>

#include "support/rpc_reply.hpp"

namespace support {

namespace {

using json = nlohmann::json;

bool is_final_kind(const json& kind) {
  return kind == "finished" || kind == "question" || kind == "variants" || kind == "failed" ||
         kind == "cancelled";
}

}  // namespace

FakeWindow::FakeWindow(std::uint16_t port, const json& token, std::string client_id)
    : ws_(std::make_unique<WsClient>(port, "/rpc", std::chrono::seconds(120))) {
  // hello first, before the reading thread takes over the socket.
  ws_->send(hello_request(token, client_id).dump());
  // Hello is answered under id 0; whatever arrives before that answer is dropped and not recorded.
  for (;;) {
    auto text = ws_->recv();
    if (!text) throw std::runtime_error("no answer to hello");
    json msg = json::parse(*text);
    if (msg.contains("id") && msg["id"] == 0) {
      if (!msg.contains("result")) throw std::runtime_error("hello refused: " + msg.dump());
      break;
    }
  }
  // Set before the thread starts, so no lock is needed here.
  answers_["window.scene_state"] = [](const json&) { return ok(json{{"objects", json::array()}}); };
  thread_ = std::thread([this] { run(); });
}

FakeWindow::~FakeWindow() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The thread may be blocked in recv, where it cannot see stop_; the interrupt wakes it, and
  // without that the join could hang.
  ws_->interrupt();
  thread_.join();
}

json FakeWindow::ok(json result) { return json{{"ok", true}, {"result", std::move(result)}}; }
json FakeWindow::failed(std::string error) {
  return json{{"ok", false}, {"error", std::move(error)}};
}

void FakeWindow::on(const std::string& method, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[method] = std::move(answer);
}

std::vector<json> FakeWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::chrono::steady_clock::time_point> FakeWindow::event_times() const {
  std::lock_guard lock(mutex_);
  return event_times_;
}

std::vector<json> FakeWindow::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

json FakeWindow::wait_final(const std::string& turn_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  json found;
  // The predicate scans all stored events and is checked before waiting, so a final event that
  // came before the call is found at once. On a timeout found stays null.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.value("turn_id", "") == turn_id && is_final_kind(e["kind"])) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeWindow::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    auto text = ws_->recv();
    if (!text) return;  // closed, or interrupted on the way out
    // Taken before parsing and locking, so neither delays the recorded time.
    const auto seen_at = std::chrono::steady_clock::now();
    json msg = json::parse(*text);
    // Anything with an id is kept as a reply to a tool result, errors included.
    if (msg.contains("id")) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(msg));
      changed_.notify_all();
      continue;
    }
    if (msg.value("method", "") != "agent.assistant.event") continue;
    json event = msg["params"];
    Answer answer;
    if (event["kind"] == "tool_request") {
      // The answer is copied under the lock but called without it, so a script may itself call on
      // or events.
      std::lock_guard lock(mutex_);
      auto it = answers_.find(event["name"].get<std::string>());
      if (it != answers_.end()) answer = it->second;
    }
    {
      // Stored before the answer runs, so a test can see a tool request while its result is still
      // pending.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      event_times_.push_back(seen_at);
      changed_.notify_all();
    }
    if (event["kind"] != "tool_request") continue;
    // An unscripted method gets an error result, so the request is still answered.
    json params =
        answer ? answer(event) : failed("not scripted: " + event["name"].get<std::string>());
    // Both ids are copied from the request after the script has run, replacing any it set, so the
    // result matches its call.
    params["turn_id"] = event["turn_id"];
    params["call_id"] = event["call_id"];
    ws_->send(json{{"jsonrpc", "2.0"},
                   {"id", next_id_++},
                   {"method", "agent.assistant.tool_result"},
                   {"params", std::move(params)}}
                  .dump());
  }
}

}  // namespace support
