// Opening a plain session's stream, apart from the session loop so that each stays a modest
// translation unit.
#include "printer/moonraker_session_open.hpp"

namespace printer::moonraker::session {

template asio::awaitable<std::string> open_stream<PlainWs>(Task&, PlainWs&, const WsTarget&,
                                                           const AuthHeader&);

}  // namespace printer::moonraker::session
