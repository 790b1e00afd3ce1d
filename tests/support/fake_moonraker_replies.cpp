// The fake Moonraker's scripted side: what it records of each request and how it answers.
#include <algorithm>
#include <cctype>
#include <utility>

#include "support/fake_moonraker_impl.hpp"

namespace support {

namespace fake_moonraker {
// Turns the stored scripts into answers and records what arrives. The pattern is to take the
// mutex, copy or move out the matching script and hook, release it, and only then run the hook, so
// a hook can call the fake's public methods. One-shot items, such as queued replies, command
// scripts and the upload hold, are removed as they are taken. An HTTP request is recorded before
// its answer is returned, while a WebSocket message is handed back inside its answer and recorded
// later through note_answered.
std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace fake_moonraker

using fake_moonraker::WsAnswer;
using nlohmann::json;

WsAnswer FakeMoonraker::Impl::answer_ws(const std::string& text, bool& subscribed) {
  // With exceptions off, text that does not parse gives a discarded value, which fails the
  // is_object test below and so gets an empty answer.
  json message = json::parse(text, nullptr, false);
  WsAnswer answer;
  std::function<void(const json&)> hook;
  answer.message = message;
  {
    std::lock_guard lock(mutex);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) {
      return answer;
    }
    std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
    if (method == "printer.objects.subscribe") {
      subscribed = true;
      answer.subscribe_id = message["id"];
      // Queued replies win over subscribe_status. With both absent the reply stays empty, yet
      // `subscribed` and subscribe_id are still set.
      if (!subscribe_replies.empty()) {
        answer.reply = std::move(subscribe_replies.front());
        subscribe_replies.pop_front();
        (*answer.reply)["jsonrpc"] = "2.0";
        (*answer.reply)["id"] = message["id"];
      } else if (subscribe_status) {
        answer.reply = json{{"jsonrpc", "2.0"},
                            {"id", message["id"]},
                            {"result", {{"eventtime", 1.0}, {"status", *subscribe_status}}}};
      }
      // Leaves before the command tables are read, so hooks, scripts and delays set for the
      // subscribe method have no effect.
      return answer;
    }
    if (auto h = command_hooks.find(method); h != command_hooks.end()) hook = h->second;
    auto scripted = command_scripts.find(method);
    // A script comes first, then command_replies, then the default "ok". With one script queued
    // and no reply set, the first message gets the script and the second gets "ok".
    if (scripted != command_scripts.end() && !scripted->second.empty()) {
      answer.script = std::move(scripted->second.front());
      scripted->second.pop_front();
      answer.id = message["id"];
    } else if (auto it = command_replies.find(method); it == command_replies.end()) {
      answer.reply = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", "ok"}};
    } else if (it->second) {
      answer.reply = *it->second;
      (*answer.reply)["jsonrpc"] = "2.0";
      (*answer.reply)["id"] = message["id"];
    }
    if (auto d = command_delays.find(method); d != command_delays.end()) answer.delay = d->second;
  }
  // Outside the lock: a hook may push or script further answers.
  if (hook) hook(message);
  return answer;
}

FakeRoute FakeMoonraker::Impl::answer_http(FakeHttpRequest record) {
  std::function<void()> hook;
  FakeRoute answer{404, R"({"error":{"code":404,"message":"Not Found"}})"};
  {
    std::lock_guard lock(mutex);
    // The key and the complete flag are taken before the record is moved into the list.
    std::string key = record.method + " " + record.target;
    const bool complete = record.complete;
    http_requests.push_back(std::move(record));
    note_change();
    // A request cut short is recorded but runs no hook and gets a default route.
    if (!complete) return FakeRoute{};
    // The answer is copied before the hook runs, so a route the hook sets applies from the next
    // request on.
    if (auto it = routes.find(key); it != routes.end()) answer = it->second;
    if (auto h = request_hooks.find(key); h != request_hooks.end()) hook = h->second;
  }
  // Outside the lock: a hook may script further answers.
  if (hook) hook();
  return answer;
}

std::uint64_t FakeMoonraker::Impl::body_rate() const {
  std::lock_guard lock(mutex);
  return upload_rate;
}

bool FakeMoonraker::Impl::hold_this_upload() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mutex);
    // Taking the hook out under the lock means just one body gets it; later ones find it empty and
    // are read normally.
    hook = std::exchange(hold_upload, {});
  }
  return hook && hook();
}

bool FakeMoonraker::Impl::withhold_pongs() const {
  std::lock_guard lock(mutex);
  return withhold;
}

void FakeMoonraker::Impl::note_answered(json message) {
  std::lock_guard lock(mutex);
  ws_messages.push_back(std::move(message));
  note_change();
}

void FakeMoonraker::Impl::add_socket(std::shared_ptr<fake_moonraker::WsHandle> handle) {
  std::lock_guard lock(mutex);
  sockets.push_back(std::move(handle));
  note_change();
}

void FakeMoonraker::Impl::remove_socket(const std::shared_ptr<fake_moonraker::WsHandle>& handle) {
  std::lock_guard lock(mutex);
  // Handles are compared by pointer, so only this connection's entry goes.
  sockets.remove(handle);
  note_change();
}

int FakeMoonraker::Impl::note_upgrade(std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex);
  upgrades.push_back(std::move(headers));
  note_change();
  return refuse_status;
}

// Splits a multipart/form-data body by its boundary; parts without a name are skipped.
std::vector<FakeFormPart> FakeHttpRequest::form() const {
  std::vector<FakeFormPart> parts;
  auto ct = headers.find("content-type");
  if (ct == headers.end()) return parts;
  auto b = ct->second.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = ct->second.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') {
    // For "XY" in quotes the closing quote is at index 3, so 3 - 1 gives the length 2.
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  }
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the end of the body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data,
    // while line breaks inside the data are kept.
    auto next = body.find("\r\n" + delimiter, head_end + 4);
    // A part with no delimiter after it is dropped, so a truncated body yields only its finished
    // parts.
    if (next == std::string::npos) break;
    FakeFormPart part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    auto quoted = [&head](const std::string& key) -> std::optional<std::string> {
      auto at = head.find(key + "=\"");
      if (at == std::string::npos) return std::nullopt;
      at += key.size() + 2;
      return head.substr(at, head.find('"', at) - at);
    };
    if (auto name = quoted("name")) {
      part.name = *name;
      part.file_name = quoted("filename");
      parts.push_back(std::move(part));
    }
    // Skips the line break so that pos stands on the delimiter, as the top of the loop expects.
    pos = next + 2;
  }
  return parts;
}

}  // namespace support
