/*
 * Reads one frame with parse_request, an unreadable one becoming a null request, and returns the
 * text that handle_request_wire makes for it.
 */
#include "server/session_testing.hpp"

namespace server {

boost::asio::awaitable<std::string> handle_message_text(const ServerState& state,
                                                        ConnectionState& connection,
                                                        std::string text) {
  nlohmann::json request = parse_request(text).value_or(nlohmann::json());
  WireReply wire = co_await handle_request_wire(state, connection, std::move(request));
  co_return std::move(wire.text);
}

}  // namespace server
