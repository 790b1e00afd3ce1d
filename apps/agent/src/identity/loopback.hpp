#pragma once
// The short-lived redirect listener of one sign-in attempt: GET /callback on 127.0.0.1 with a
// port the system picks. It hands the provider's answer to the flow once, waits up to 20 s for
// the flow to say how the attempt ended, and shows the browser a small page in the language its
// Accept-Language names. Only a callback carrying the attempt's own state is delivered; any
// other request gets the Failed page and the attempt waits on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "identity/error.hpp"

namespace boost::asio {
class io_context;
}

namespace identity::loopback {

enum class ResultPage : std::uint8_t { SignedIn = 0, Declined = 1, Failed = 2, Finishing = 3 };
enum class Language : std::uint8_t { En = 0, Ru = 1, Pl = 2, Ar = 3 };

struct CallbackCode {
  std::string code;
  std::string state;
};
// Success with the code and state, or Denied / Authorization.
using CallbackOutcome = std::expected<CallbackCode, IdentityError>;

Language page_language(std::optional<std::string_view> accept_language);
std::string render_page(Language language, ResultPage page);

class Listener {
 public:
  // Binds 127.0.0.1:0 and starts serving. Loopback errors: "bind: ...", "local_addr: ...".
  static std::expected<std::unique_ptr<Listener>, IdentityError> start(
      boost::asio::io_context& io, std::chrono::milliseconds page_wait = std::chrono::seconds(20));
  // Stops the server; a request waiting for the result page answers Failed.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "http://127.0.0.1:<port>/callback".
  const std::string& redirect_uri() const;
  std::uint16_t port() const;
  // Only callbacks with exactly this state reach the flow.
  void expect_state(std::string state);
  // The one delivered callback; nothing when the listener ended without one.
  boost::asio::awaitable<std::optional<CallbackOutcome>> callback();
  // How the attempt ended, for the browser request that delivered the callback (once).
  void send_page(ResultPage page);
  // Gives the page up without a value: a waiting request answers Failed at once.
  void release_page();
  void stop();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace identity::loopback
