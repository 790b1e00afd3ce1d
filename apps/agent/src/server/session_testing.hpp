#pragma once
// The session's replies to one text frame, as the tests ask for them: as a value, and as the
// wire text the connection would send for the same frame.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/session.hpp"

namespace server {

// The reply as a value, a good hello's included: never made from the text the session makes
// once (defined in session.cpp, beside that value form). `state` and `connection` must outlive
// the call.
boost::asio::awaitable<nlohmann::json> handle_message(const ServerState& state,
                                                      ConnectionState& connection,
                                                      std::string text);

// The reply as the connection sends it: the frame read as the connection reads it, then served
// by handle_request_wire.
boost::asio::awaitable<std::string> handle_message_text(const ServerState& state,
                                                        ConnectionState& connection,
                                                        std::string text);

}  // namespace server
