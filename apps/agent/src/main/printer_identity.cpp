/*
 * Connects the printer controller to the identity service in both directions: the end of a session
 * reaches the controller through a callback, and access tokens reach it through a coroutine it can
 * call.
 */
#include "main/printer_identity.hpp"

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "identity/error.hpp"
#include "identity/service.hpp"
#include "printer/auth.hpp"
#include "printer/controller.hpp"

namespace startup {

void give_printers_identity(const std::shared_ptr<printer::controller::Controller>& controller,
                            std::shared_ptr<identity::IdentityService> identity) {
  // Weak: the controller's token source holds the identity service.
  identity->on_session_end([weak = std::weak_ptr<printer::controller::Controller>(controller)] {
    // Once the controller is gone the lock yields null and the callback does nothing.
    if (auto c = weak.lock()) c->forget_bearer_sessions();
  });
  // The identity pointer is given away here, so the callback has to be registered before this.
  identity::AccessTokenFn access_token = identity::access_token_provider(std::move(identity));
  auto provider = std::make_shared<const printer::TokenProvider>(
      [access_token]() -> boost::asio::awaitable<std::expected<std::string, printer::TokenError>> {
        auto token = co_await access_token();
        if (token) co_return std::move(*token);
        printer::TokenError error{
            .not_signed_in = token.error().kind() == identity::IdentityError::Kind::NotSignedIn,
            .message = token.error().text(),
        };
        co_return std::unexpected(std::move(error));
      });
  controller->set_token_provider(std::move(provider));
}

}  // namespace startup
