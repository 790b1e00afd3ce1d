#pragma once
// Cloud (VPN) printers authenticate with the signed-in user's access token: the printer
// controller asks the identity service for a current token each time an adapter needs one, and
// the end of the user's session ends the printer sessions opened with the user's token.
#include <memory>

namespace identity {
class IdentityService;
}
namespace printer::controller {
class Controller;
}

namespace startup {

void give_printers_identity(const std::shared_ptr<printer::controller::Controller>& controller,
                            std::shared_ptr<identity::IdentityService> identity);

}  // namespace startup
