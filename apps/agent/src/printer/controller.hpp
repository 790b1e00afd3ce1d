#pragma once
// The registry of live printer connections: one MoonrakerAdapter per connected printer id, the
// status channel that carries every printer's status changes to the RPC sessions, and the
// passport cache. A printer counts as connected exactly while it has an adapter here, also
// while that adapter is reconnecting to an unreachable printer.
//
// Each adapter's own status channel is relayed into the shared one by a small task per connect;
// a relay that falls behind logs what it missed and goes on, so a burst never freezes a printer
// in the windows. A printer's statuses reach the shared channel in the order of its connections:
// what a retired session still says after its successor has spoken is dropped. The maps' locks
// are held only for map work, never across a wait.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

#include "base/broadcast.hpp"
#include "base/error.hpp"
#include "core/events.hpp"
#include "printer/auth.hpp"
#include "printer/moonraker.hpp"
#include "printer/passport.hpp"
#include "printer/scan.hpp"
#include "printer/status.hpp"

namespace printer::controller {

// Cached passports with their generations. A read stores its result only under the generation it
// started with; connect, remove and the hotend write invalidate, so an overlapping read never
// stores a stale passport. The caller holds `mutex` around every operation.
struct PassportCache {
  std::mutex mutex;
  std::unordered_map<std::string, PrinterPassport> entries;
  std::unordered_map<std::string, std::uint64_t> generations;

  std::uint64_t generation(const std::string& printer_id) const;
  void invalidate(const std::string& printer_id);
  void store_if_current(const std::string& printer_id, std::uint64_t generation,
                        const PrinterPassport& passport);
};

// Orders the relays of one printer's successive connections. Each relay has a generation, a
// later connection a higher one; once a status of some generation has been forwarded, statuses
// of that printer from earlier generations are dropped. A session ends on its own strand, so its
// last statuses (its "disconnected", a report read while it stopped) can come after the next
// session's first ones; forwarded, they would tell every reader that a connected printer is gone.
class RelayOrder {
 public:
  std::uint64_t next_generation();
  // Sends `status` of `printer_id` on `status_tx` unless a later generation of that printer has
  // been forwarded; whether it was sent.
  bool forward(const std::string& printer_id, std::uint64_t generation,
               core::PrinterStatusEvent status,
               base::Broadcast<core::PrinterStatusEvent>& status_tx);

 private:
  std::mutex mutex_;
  std::uint64_t last_generation_ = 0;
  std::unordered_map<std::string, std::uint64_t> newest_;
};

// Starts the task that forwards one adapter's statuses, as connection `generation` of `order`,
// into the shared channel until the adapter's channel closes; a lag is logged with its count and
// forwarding goes on.
void relay_status(boost::asio::io_context& io, base::Receiver<PrinterStatusEvent> receiver,
                  base::Broadcast<core::PrinterStatusEvent> status_tx,
                  std::shared_ptr<RelayOrder> order, std::uint64_t generation);

// "printer <id> is not connected".
base::Error not_connected_error(std::string_view printer_id);

// What a connect or a scan asked while the agent stops is told.
inline constexpr std::string_view kStoppingText = "the agent is shutting down";

class Controller {
 public:
  // `status_tx` is the channel every RPC session subscribes to.
  Controller(moonraker::Env env, base::Broadcast<core::PrinterStatusEvent> status_tx);

  const moonraker::Env& env() const { return env_; }
  base::Receiver<core::PrinterStatusEvent> subscribe() const;

  // Retires any earlier adapter of the printer, then registers a new one and starts its session;
  // the new adapter's first status. Fails only once the shutdown has begun (kStoppingText): no
  // session may start that the shutdown would not stop.
  boost::asio::awaitable<PrinterStatusEvent> connect(std::string printer_id, std::string address,
                                                     PrinterAuth auth);
  // Takes the printer's adapter out, forgets its passport and disconnects it. Never fails.
  boost::asio::awaitable<void> remove_printer(std::string printer_id);
  // The same without a wait (stopping a session only signals it): for the registry arms.
  void forget(const std::string& printer_id);
  // Forgets every session that sends the signed-in user's bearer token: at the end of the user's
  // session, so that nothing is printed, paused or cancelled through them for a user who has gone.
  void forget_bearer_sessions();
  // At the agent's shutdown, from a thread outside the runtime: refuses every later connect and
  // scan, stops every session and waits (at most `limit`) until they have let go of their sockets.
  void shutdown(std::chrono::milliseconds limit);
  bool shutting_down() const;

  std::optional<PrinterStatusEvent> status(const std::string& printer_id) const;
  bool is_connected(const std::string& printer_id) const;
  std::vector<std::string> connected_ids() const;
  // A copy of the printer's adapter handle; throws not_connected_error without one.
  moonraker::MoonrakerAdapter adapter(const std::string& printer_id) const;

  PassportCache& passports() { return *passports_; }
  // The process-wide registry of LAN scans.
  const std::shared_ptr<scan::ScanRegistry>& scans() const { return scans_; }

  // The signed-in user's token source for VPN printers; none until identity is configured.
  void set_token_provider(std::shared_ptr<const TokenProvider> provider);
  std::shared_ptr<const TokenProvider> token_provider() const;

 private:
  moonraker::Env env_;
  base::Broadcast<core::PrinterStatusEvent> status_tx_;
  std::shared_ptr<RelayOrder> relay_order_ = std::make_shared<RelayOrder>();
  mutable std::mutex adapters_mutex_;
  std::unordered_map<std::string, moonraker::MoonrakerAdapter> adapters_;
  bool shut_down_ = false;  // under adapters_mutex_
  std::shared_ptr<PassportCache> passports_ = std::make_shared<PassportCache>();
  std::shared_ptr<scan::ScanRegistry> scans_ = std::make_shared<scan::ScanRegistry>();
  mutable std::mutex token_mutex_;
  std::shared_ptr<const TokenProvider> token_provider_;
};

}  // namespace printer::controller
