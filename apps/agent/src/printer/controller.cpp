/*
 * Keeps one registered adapter per printer id and feeds the statuses of each into one shared
 * channel. A connect retires the old adapter, starts a new session, registers it under a fresh
 * generation and only then spawns its relay, which passes each status through RelayOrder. Adapters
 * are moved out of the map under its lock and disconnected after it is released. Where both locks
 * are needed together, the adapter lock is taken before the one in RelayOrder, so the reverse
 * nesting could deadlock.
 */
#include "printer/controller.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"

namespace printer::controller {
namespace {

namespace asio = boost::asio;
const base::log::Logger kLog{"vantrel_revazi_agent::printer::controller"};

struct Relay {
  explicit Relay(asio::strand<asio::io_context::executor_type> s) : strand(s), wake(s) {}
  asio::strand<asio::io_context::executor_type> strand;
  base::async::Notice wake;
};

// Forwards one adapter's statuses until the adapter's channel closes. A lag only costs the
// statuses it skipped.
asio::awaitable<void> relay_loop(std::shared_ptr<Relay> relay,
                                 base::Receiver<PrinterStatusEvent> receiver,
                                 base::Broadcast<core::PrinterStatusEvent> status_tx,
                                 std::shared_ptr<RelayOrder> order, std::uint64_t generation) {
  // The waker holds only a weak reference, so a channel that still stores it doesn't keep the
  // relay alive. It is set before the first read, so a status sent between an empty read and the
  // wait still triggers it.
  std::weak_ptr<Relay> weak = relay;
  receiver.set_waker([weak] {
    if (auto r = weak.lock())
      asio::post(r->strand, [weak] {
        // Posted to the strand the loop runs on, so the notice isn't signalled from the sender's
        // thread. The relay may have ended since the post, hence the second lock.
        if (auto r2 = weak.lock()) r2->wake.give();
      });
  });
  for (;;) {
    auto got = receiver.try_recv();
    switch (got.status) {
      case base::RecvStatus::Value: {
        core::PrinterStatusEvent event{to_json(*got.value), got.value->print};
        event.print.state = std::string(state_text(got.value->state));
        order->forward(got.value->printer_id, generation, std::move(event), status_tx);
        // Reads on without waiting; only an empty channel leads to the wait below, so a backlog is
        // drained in one go.
        continue;
      }
      case base::RecvStatus::Lagged:
        kLog.warn("printer status relay lagged", {{"missed", got.missed}});
        continue;
      case base::RecvStatus::Closed: receiver.clear_waker(); co_return;
      case base::RecvStatus::Empty: break;
    }
    co_await relay->wake.wait();
  }
}

}  // namespace

std::uint64_t PassportCache::generation(const std::string& printer_id) const {
  auto it = generations.find(printer_id);
  // A printer never invalidated counts as generation 0, without an entry being made for it.
  return it == generations.end() ? 0 : it->second;
}

void PassportCache::invalidate(const std::string& printer_id) {
  entries.erase(printer_id);
  // The count outlives the entry. A read begun at 0 and overtaken by this step finds 1 and isn't
  // stored; were the count erased, it would be 0 again and the stale read would match.
  ++generations[printer_id];
}

void PassportCache::store_if_current(const std::string& printer_id, std::uint64_t gen,
                                     const PrinterPassport& passport) {
  if (generation(printer_id) == gen) entries[printer_id] = passport;
}

std::uint64_t RelayOrder::next_generation() {
  std::lock_guard lock(mutex_);
  // One counter serves all printers, as only the order matters. The first value is 1, above the 0
  // that a printer not yet seen gets in the map of newest generations.
  return ++last_generation_;
}

bool RelayOrder::forward(const std::string& printer_id, std::uint64_t generation,
                         core::PrinterStatusEvent status,
                         base::Broadcast<core::PrinterStatusEvent>& status_tx) {
  // Sent under the lock: a check and a send of two relays must not interleave.
  std::lock_guard lock(mutex_);
  auto& newest = newest_[printer_id];
  // Equal generations pass, so one connection can send many statuses. With 2 as the newest for p1,
  // a status of p1 from generation 1 is dropped, while one of p2 from generation 1 still goes out.
  if (generation < newest) return false;
  newest = generation;
  status_tx.send(std::move(status));
  return true;
}

base::Error not_connected_error(std::string_view printer_id) {
  return base::Error("printer " + std::string(printer_id) + " is not connected");
}

Controller::Controller(moonraker::Env env, base::Broadcast<core::PrinterStatusEvent> status_tx)
    : env_(std::move(env)), status_tx_(std::move(status_tx)) {}

base::Receiver<core::PrinterStatusEvent> Controller::subscribe() const {
  return status_tx_.subscribe();
}

void relay_status(asio::io_context& io, base::Receiver<PrinterStatusEvent> receiver,
                  base::Broadcast<core::PrinterStatusEvent> status_tx,
                  std::shared_ptr<RelayOrder> order, std::uint64_t generation) {
  auto relay = std::make_shared<Relay>(asio::make_strand(io));
  base::spawn(
      relay->strand,
      relay_loop(relay, std::move(receiver), std::move(status_tx), std::move(order), generation),
      base::panic::detached("printer status relay"));
}

asio::awaitable<PrinterStatusEvent> Controller::connect(std::string printer_id, std::string address,
                                                        PrinterAuth auth) {
  std::optional<moonraker::MoonrakerAdapter> old;
  {
    std::lock_guard lock(adapters_mutex_);
    if (shut_down_) throw base::Error(std::string(kStoppingText));
    if (auto it = adapters_.find(printer_id); it != adapters_.end()) {
      old = std::move(it->second);
      adapters_.erase(it);
    }
  }
  {
    // Done before the new session starts, so a passport read begun under the old one can't store
    // its result afterwards.
    std::lock_guard lock(passports_->mutex);
    passports_->invalidate(printer_id);
  }
  if (old) old->disconnect();
  old.reset();

  auto adapter = moonraker::MoonrakerAdapter::create(printer_id, env_);
  // Subscribed before the session starts, so the statuses of the connection attempt reach the
  // windows too.
  auto statuses = adapter.subscribe();
  adapter.connect(std::move(address), std::move(auth));
  // The session start isn't awaited, so the caller may get a status from before the printer has
  // answered; later ones arrive through the shared channel.
  auto snapshot = adapter.snapshot();

  std::optional<moonraker::MoonrakerAdapter> displaced;
  std::uint64_t generation = 0;
  bool refused = false;
  {
    std::lock_guard lock(adapters_mutex_);
    // Checked again because the lock was free while the session started.
    if (shut_down_) {
      refused = true;
    } else {
      // Taken with the registration, so the adapter that stays registered is the newest one.
      generation = relay_order_->next_generation();
      // If the id is already taken, try_emplace leaves the map as it is, so the earlier adapter
      // can be moved out before being replaced.
      auto [it, inserted] = adapters_.try_emplace(printer_id, adapter);
      if (!inserted) {
        displaced = std::move(it->second);
        it->second = adapter;
      }
    }
  }
  // The shutdown began while the session started: it is stopped at once, among those the
  // shutdown waits for.
  if (refused) {
    adapter.disconnect();
    throw base::Error(std::string(kStoppingText));
  }
  relay_status(*env_.io, std::move(statuses), status_tx_, relay_order_, generation);
  // An overlapping connect of the same printer inserted its adapter meanwhile: one live session
  // per printer, so the displaced one is stopped rather than left running unseen.
  if (displaced) displaced->disconnect();
  co_return snapshot;
}

// The id is taken by value: the coroutine body runs only once awaited, when a referenced string
// could be gone.
asio::awaitable<void> Controller::remove_printer(std::string printer_id) {
  forget(printer_id);
  co_return;
}

void Controller::forget(const std::string& printer_id) {
  // Stays empty for an unknown id; the passport is invalidated all the same, and repeating the
  // call is harmless.
  std::optional<moonraker::MoonrakerAdapter> removed;
  {
    std::lock_guard lock(adapters_mutex_);
    if (auto it = adapters_.find(printer_id); it != adapters_.end()) {
      removed = std::move(it->second);
      adapters_.erase(it);
    }
  }
  {
    std::lock_guard lock(passports_->mutex);
    passports_->invalidate(printer_id);
  }
  if (removed) removed->disconnect();
}

void Controller::forget_bearer_sessions() {
  std::vector<std::pair<std::string, moonraker::MoonrakerAdapter>> removed;
  {
    std::lock_guard lock(adapters_mutex_);
    for (auto it = adapters_.begin(); it != adapters_.end();) {
      if (it->second.sends_bearer()) {
        // The id is copied and the adapter moved before the erase, which destroys both in the map.
        removed.emplace_back(it->first, std::move(it->second));
        it = adapters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, adapter] : removed) {
    {
      std::lock_guard lock(passports_->mutex);
      passports_->invalidate(id);
    }
    adapter.disconnect();
  }
}

void Controller::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(adapters_mutex_);
    // Set before the ids are collected: a connect has either registered already and is in the
    // list, or meets the flag and is refused.
    shut_down_ = true;
  }
  {
    std::lock_guard lock(scans_->mutex);
    scans_->closed = true;
  }
  for (const auto& id : connected_ids()) forget(id);
  // The limit covers only the wait, not the stops before it. Without a session counter, or with a
  // limit of zero, there is no wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (env_.live_sessions && *env_.live_sessions > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Controller::shutting_down() const {
  std::lock_guard lock(adapters_mutex_);
  return shut_down_;
}

std::optional<PrinterStatusEvent> Controller::status(const std::string& printer_id) const {
  std::lock_guard lock(adapters_mutex_);
  auto it = adapters_.find(printer_id);
  if (it == adapters_.end()) return std::nullopt;
  return it->second.snapshot();
}

bool Controller::is_connected(const std::string& printer_id) const {
  std::lock_guard lock(adapters_mutex_);
  return adapters_.contains(printer_id);
}

std::vector<std::string> Controller::connected_ids() const {
  std::lock_guard lock(adapters_mutex_);
  std::vector<std::string> ids;
  ids.reserve(adapters_.size());
  for (const auto& [id, adapter] : adapters_) ids.push_back(id);
  // A copy, which may be outdated once the lock is released; forget copes with ids that have gone
  // since.
  return ids;
}

moonraker::MoonrakerAdapter Controller::adapter(const std::string& printer_id) const {
  std::lock_guard lock(adapters_mutex_);
  auto it = adapters_.find(printer_id);
  if (it == adapters_.end()) throw not_connected_error(printer_id);
  // The handle can outlive the registration, so a concurrent forget may disconnect it while the
  // caller still holds it.
  return it->second;
}

void Controller::set_token_provider(std::shared_ptr<const TokenProvider> provider) {
  std::lock_guard lock(token_mutex_);
  // Affects later lookups only: whoever already holds the previous provider shares its ownership
  // and keeps using it.
  token_provider_ = std::move(provider);
}

std::shared_ptr<const TokenProvider> Controller::token_provider() const {
  std::lock_guard lock(token_mutex_);
  return token_provider_;
}

}  // namespace printer::controller
