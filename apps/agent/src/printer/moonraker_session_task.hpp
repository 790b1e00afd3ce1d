#pragma once
// What the Moonraker session's translation units share: the reconnect task's state and the entry
// point of a session. Private to printer/moonraker_session*.cpp (Asio, no Beast).
//
// All coroutines of one task run on one strand: the task body (sessions and the waits between
// them), the stop watcher, and per session a frame reader and a command receiver. They share the
// task's state without locks; each event sets a flag or fills a list and wakes the task body,
// which alone writes to the socket.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "printer/moonraker_internal.hpp"

namespace printer::moonraker::session {

namespace asio = boost::asio;
using nlohmann::json;
using Strand = asio::strand<asio::io_context::executor_type>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const base::log::Logger kLog{"vantrel_revazi_agent::printer::moonraker"};

struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as written, with the port
  std::string target;       // path and query
};
// Everything the reconnect task owns for its whole life.
struct Task : std::enable_shared_from_this<Task> {
  Task(Strand s, std::shared_ptr<MoonrakerAdapter::Inner> in, std::string addr, PrinterAuth a,
       std::shared_ptr<CommandQueue> q, std::shared_ptr<StopSignal> st)
      : strand(std::move(s)),
        inner(std::move(in)),
        status_tx(inner->status_tx),
        clock(inner->env.clock),
        address(std::move(addr)),
        auth(std::move(a)),
        queue(std::move(q)),
        stop(std::move(st)),
        notice(strand),
        wait_timer(strand) {}

  Strand strand;
  std::shared_ptr<MoonrakerAdapter::Inner> inner;
  base::Broadcast<PrinterStatusEvent> status_tx;
  std::shared_ptr<const base::Clock> clock;
  std::string address;
  PrinterAuth auth;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<StopSignal> stop;

  bool stop_requested = false;
  base::async::Notice notice;        // a wake-up: a stop, a reply, a command, a reader's end
  asio::steady_timer wait_timer;     // the end of a wait_until
  std::function<void()> abort_open;  // set while a connection is being opened
  // Commands taken from the queue but not yet sent when a session ended go first next time.
  std::deque<MoonrakerCommand> carry;

  const std::string& printer_id() const { return inner->printer_id; }
  void wake() { notice.give(); }

  // Sets the connection's own status change and publishes it.
  void set_status(PrinterState state, std::optional<std::string> message, bool clear_message) {
    std::lock_guard lock(inner->mutex);
    set_connection_state(inner->status, state, unix_now());
    if (message) inner->status.error_message = std::move(message);
    if (clear_message) inner->status.error_message.reset();
    inner->publish_locked();
  }

  void apply_status_update(const json& report, bool after_start, bool whole) {
    std::lock_guard lock(inner->mutex);
    merge_status_report(inner->status, report, unix_now());
    inner->status.print.after_start = after_start;
    inner->status.print.whole = whole;
    inner->publish_locked();
  }

  // Publishes a status that carries only what `note` sets in the print's record: a console line,
  // a history change or a host notice.
  template <class Note>
  void publish_note(Note note) {
    std::lock_guard lock(inner->mutex);
    begin_note(inner->status, unix_now());
    note(inner->status.print);
    inner->publish_locked();
  }

  // Waits until woken or until `deadline` (nominal time).
  asio::awaitable<void> wait_until(base::Clock::time_point deadline) {
    auto now = clock->now();
    auto left = deadline > now ? clock->real(deadline - now) : base::Clock::duration::zero();
    wait_timer.expires_after(left);
    using namespace asio::experimental::awaitable_operators;
    co_await (notice.wait() || wait_timer.async_wait(kTuple));
  }
};

// The message's "id" when it is a non-negative integer.
bool non_negative_id(const json& msg, std::uint64_t& id);

// Logs a failure and publishes it as the printer's error status.
void fail_status(Task& task, std::string_view log_message, std::string prefix,
                 const std::string& error);

using AuthHeader = std::optional<std::pair<std::string, std::string>>;

// One session over a plain or a TLS WebSocket (moonraker_session_ws.cpp); whether the task should
// reconnect.
asio::awaitable<bool> run_ws_session(std::shared_ptr<Task> task, WsTarget target, AuthHeader header,
                                     std::optional<std::string> api_key);

}  // namespace printer::moonraker::session
