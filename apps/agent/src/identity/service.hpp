#pragma once
// The one identity service of the process: the user's sign-in with the OpenID Connect provider
// (authorization code with PKCE through the system browser and a loopback redirect), the token
// set sealed in the keystore, and a fresh access token for every caller, refreshed when due with
// one refresh in flight at a time. Copies share all state.
//
// Every use reads the keystore entry, so a sign-in, sign-out or refresh by any path is seen by the
// next call. The one set held in memory is a refreshed one the keystore refused (a full disk): the
// provider has retired the stored refresh token, so that set is used, and stored at the next use,
// until a sign-in or sign-out replaces it. Writes of the entry (sign-in, sign-out, the end of a
// refresh) are serialised, so a refresh that ends after a sign-out never brings the session back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "core/events.hpp"
#include "identity/config.hpp"
#include "identity/error.hpp"
#include "record/datetime.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
namespace keystore {
class Keystore;
}

namespace identity {

// Opens a URL in the user's browser; the error is a text for the log and the interface.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

inline constexpr std::chrono::seconds kSignInTimeLimit{1800};

class IdentityService {
 public:
  // `blocking` (may be null) runs the browser opener off the io threads.
  IdentityService(IdentityConfig config, std::shared_ptr<const keystore::Keystore> keystore,
                  boost::asio::io_context& io, boost::asio::thread_pool* blocking = nullptr);

  void with_events(base::Broadcast<core::IdentityEvent> sender);
  // Runs at every end of the session (a sign-out, a refresh token the provider refused, an expired
  // set with nothing to refresh it), after its event, on the thread that ended it and maybe with
  // the stored set's lock held: it must not call back into the service.
  void on_session_end(std::function<void()> hook);
  // The system browser unless replaced (tests record the URL instead).
  void set_opener(BrowserOpener opener);
  // The clock whose wall time gives token expiry and attempt times; the system clock unless
  // replaced.
  void set_clock(std::shared_ptr<const base::Clock> clock);
  // How long the browser request that delivered the callback waits for the result page.
  void set_page_wait(std::chrono::milliseconds wait);

  const IdentityConfig& config() const;
  const std::string& user_agent() const;

  // Never fails: unreadable stored state counts as signed out.
  core::IdentityStatus status();
  std::expected<void, IdentityError> sign_out();
  // Forgets the stored set and the cached user and sends signed_out; cannot fail.
  void clear_session();
  void emit(core::IdentityEventKind kind, core::IdentityStatus status);

  // Starts an attempt bounded by `limit`, or joins the pending one: {joined, the attempt}.
  std::pair<bool, core::SigningIn> begin_sign_in(std::chrono::milliseconds limit);
  // True when an attempt was pending.
  bool cancel_sign_in();

  // The access token, refreshed first when 60 s or less are left. NotSignedIn when there is no
  // usable session.
  boost::asio::awaitable<std::expected<std::string, IdentityError>> access_token();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The getter as a plain function, for callers that only need a bearer token (printer
// connections of cloud printers).
using AccessTokenFn =
    std::function<boost::asio::awaitable<std::expected<std::string, IdentityError>>()>;
AccessTokenFn access_token_provider(std::shared_ptr<IdentityService> service);

}  // namespace identity
