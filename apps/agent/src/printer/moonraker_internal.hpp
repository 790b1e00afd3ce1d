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
};

using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MoonrakerReply)>;

// The requester's side of one command, shared with the session's sender.
struct ReplySlot {
  explicit ReplySlot(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  ReplyChannel channel;
  // Set when the requester stopped waiting: the command is then dropped, not sent.
  std::atomic<bool> abandoned{false};
};

// The session's side: answers once; dropped unanswered, it tells the requester so.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& o) noexcept : slot_(std::move(o.slot_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void answer(MoonrakerReply reply) {
    if (!slot_) return;
    slot_->channel.try_send(boost::system::error_code{}, std::move(reply));
    slot_.reset();
  }
  bool abandoned() const { return slot_ && slot_->abandoned.load(); }

 private:
  void drop() {
    if (!slot_) return;
    slot_->channel.try_send(boost::asio::error::broken_pipe, MoonrakerReply{});
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

struct MoonrakerCommand {
  std::string method;
  nlohmann::json params;
  ReplySender reply;
};

using CommandQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        MoonrakerCommand)>;

// A one-shot stop signal: fired explicitly or when its sender goes away.
struct StopSignal {
  explicit StopSignal(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  void fire() { channel.try_send(boost::system::error_code{}); }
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
