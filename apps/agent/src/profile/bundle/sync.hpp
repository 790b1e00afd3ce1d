#pragma once
// The bundle sync poller: the one background task that asks the Lumen service for newer vendor
// bundles, and downloads, verifies, unpacks and stages each (`stage_one`), announcing it on the
// bundle channel. It never applies anything. Its clock and its pauses are injectable, so tests
// drive days of back-off in milliseconds.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "profile/bundle/client.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/error.hpp"
#include "profile/bundle/trust.hpp"
#include "record/datetime.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace profile::bundle::sync {

inline constexpr std::chrono::seconds kInitialBackoff{300};
inline constexpr std::chrono::seconds kBackoffCap{3600};
inline constexpr std::chrono::seconds kIdleWait{3600};
inline constexpr std::chrono::seconds kStaleMargin{300};

// The system clock's waits, with the wall time the bundle checks read (trust::bundle_clock_now,
// which a test-keys build starts where its test needs).
std::shared_ptr<const base::Clock> bundle_clock();

struct SyncContext {
  std::shared_ptr<BundleContext> bundles;  // root, database, channel, switches, revocations
  client::LumenClient lumen;
  client::InstalledPairs installed;
  trust::TrustStore trust;
  // The wall time of each pass and its pauses (wakeable by the bundles' sync_wake).
  std::shared_ptr<const base::Clock> clock = bundle_clock();
  // Where file, archive and database work runs; in place when null.
  boost::asio::thread_pool* blocking = nullptr;
};

std::chrono::seconds next_backoff(std::chrono::seconds d);

// The task body; never returns (an exception from an injected pause ends it).
boost::asio::awaitable<void> run_poller(std::shared_ptr<SyncContext> ctx);

// Spawns run_poller on `io`, detached: it ends with the runtime.
void start_poller(boost::asio::io_context& io, std::shared_ptr<SyncContext> ctx);

// Stages one vendor's bundle from the index entry; the new bundle row's id.
boost::asio::awaitable<std::expected<std::string, BundleError>> stage_one(
    std::shared_ptr<SyncContext> ctx, requests::IndexVendor vendor, record::DateTime now,
    std::vector<std::string> revoked);

}  // namespace profile::bundle::sync
