#pragma once
// The shared state behind MoonrakerAdapter handles and the channels between the adapter's
// callers and its session task. Private to the moonraker translation units (it includes Asio).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/broadcast.hpp"
#include "printer/auth.hpp"
#include "printer/moonraker.hpp"
#include "printer/status.hpp"

namespace printer::moonraker {

// The printer's answer to one command: its result value or its error message.
struct MoonrakerReply {
  bool ok = true;
  nlohmann::json value;
  std::string error;
  // False when the session ended (or its send failed) before the printer answered: no word of
  // the printer's.
  bool answered = true;
};

// One command for the session task: the requester waits on the receiver of `reply`. The session
// answers once; a reply sender dropped unanswered tells the requester so.
struct MoonrakerCommand {
  std::string method;
  nlohmann::json params;
  base::async::OneShot<MoonrakerReply>::Sender reply;
  // Set when the requester stopped waiting: the command is then dropped, not sent.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

using CommandQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        MoonrakerCommand)>;

// A one-shot stop signal: fired explicitly or when its sender goes away. Its sender may go in a
// frame that the runtime destroys at its end, when the session that would hear it is gone too.
struct StopSignal {
  explicit StopSignal(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  void fire() {
    if (base::async::may_wake(channel.get_executor()))
      channel.try_send(boost::system::error_code{});
  }
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignal> s) : signal_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      fire();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }
  ~StopSender() { fire(); }
  void fire() {
    if (signal_) signal_->fire();
    signal_.reset();
  }

 private:
  std::shared_ptr<StopSignal> signal_;
};

struct MoonrakerAdapter::Inner {
  Inner(std::string id, Env e) : printer_id(std::move(id)), env(std::move(e)) {
    status.printer_id = printer_id;
  }

  const std::string printer_id;
  const Env env;

  // Held only for short copies and merges; status sends happen inside it so that subscribers
  // see statuses in the order they were made.
  mutable std::mutex mutex;
  PrinterStatusEvent status;
  std::optional<std::string> address;
  PrinterAuth auth = AuthNone{};
  std::shared_ptr<CommandQueue> commands;
  std::optional<StopSender> shutdown;
  base::Broadcast<PrinterStatusEvent> status_tx{kStatusCapacity};

  // With `mutex` held: stamps and publishes the current status.
  void publish_locked() { status_tx.send(status); }
};

// The session task of one connect (moonraker_session.cpp).
void spawn_reconnect_loop(std::shared_ptr<MoonrakerAdapter::Inner> inner, std::string address,
                          PrinterAuth auth, std::shared_ptr<CommandQueue> commands,
                          std::shared_ptr<StopSignal> stop);

}  // namespace printer::moonraker
