#pragma once
// Cloud (VPN) printers authenticate with the signed-in user's access token: the printer
// controller asks the identity service for a current token each time an adapter needs one.
#include <memory>

namespace identity {
class IdentityService;
}
namespace printer::controller {
class Controller;
}

namespace startup {

void give_printers_identity(printer::controller::Controller& controller,
                            std::shared_ptr<identity::IdentityService> identity);

}  // namespace startup
