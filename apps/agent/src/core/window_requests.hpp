#pragma once
// Requests that only a person at the slicer window can answer (a new project tab, a print
// confirmation): the window event channel they travel on, the register of those still waiting
// for an answer, and the number of slicer windows connected right now.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "core/events.hpp"

namespace window_requests {

class WindowRequests {
 public:
  // `events` is the sending side of the window channel every connection forwards from.
  explicit WindowRequests(base::Broadcast<core::WindowEvent> events) : events_(std::move(events)) {}

  base::Receiver<core::WindowEvent> subscribe() const { return events_.subscribe(); }

  // A connection that became a slicer window, and one such connection closing.
  void count_in() { ui_connections_.fetch_add(1); }
  void count_out() { ui_connections_.fetch_sub(1); }
  std::int64_t ui_connections() const { return ui_connections_.load(); }
  bool window_open() const { return ui_connections_.load() != 0; }

  // Broadcasts the event that `make_event` builds around a new request id and waits at most
  // `timeout` for the window's answer. Without one the window gets "Closed" for the id.
  boost::asio::awaitable<std::optional<nlohmann::json>> ask(
      std::function<core::WindowEvent(const std::string& request_id)> make_event,
      std::chrono::milliseconds timeout);

  // Hands `answer` to the request waiting under `request_id`; false when none took it.
  bool answer(const std::string& request_id, nlohmann::json answer);

  // Sends a window event; one finding no receiver is lost.
  void send(core::WindowEvent event) { events_.send(std::move(event)); }

 private:
  base::Broadcast<core::WindowEvent> events_;
  std::atomic<std::int64_t> ui_connections_{0};
  std::mutex mutex_;
  // A request's answer slot: taking the answer returns false when its waiter is gone.
  std::unordered_map<std::string, std::function<bool(nlohmann::json)>> pending_;
};

}  // namespace window_requests
