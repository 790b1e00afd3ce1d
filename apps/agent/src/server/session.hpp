#pragma once
// One JSON-RPC conversation on /rpc: every text frame becomes exactly one reply. Until a `hello`
// with the session token succeeds, every other method is refused; afterwards calls go to the
// dispatch seam with the caller's ClientKind.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/server_state.hpp"

namespace server {

// What one connection knows about its client.
struct ConnectionState {
  std::string session_id;                  // a ULID, names the connection in every log line
  std::atomic<bool> authenticated{false};  // set by the first good hello, never cleared
  std::mutex kind_mutex;
  std::optional<core::ClientKind> kind;  // under kind_mutex; the kind of the latest good hello
};

// A reply as wire text, beside the value it was written from (null when there was none). The
// connection drops the value only after the text is on its way: freeing a large result is then
// no part of the reply's latency.
struct WireReply {
  std::string text;
  nlohmann::json value;
};

// The reply to a message already read by parse_request (null when its text did not parse), as
// the connection sends it (never fails): the connection reads each message once, decides how to
// run it, then hands the value on. Parts of the text are made once where they can be (the reply
// to a good hello). `state` and `connection` must outlive the call.
boost::asio::awaitable<WireReply> handle_request_wire(const ServerState& state,
                                                      ConnectionState& connection,
                                                      nlohmann::json request);

// The method a read message calls, as the session serves it; empty when it names none.
std::string_view request_method(const nlohmann::json& request);

// Constant-time for equal lengths; case-sensitive.
bool token_matches(std::string_view token, std::string_view presented);

// The methods the directory lists, plus "idex_dual_extruder" when the flag is on.
nlohmann::json capabilities(const MethodDirectory& methods, bool idex_dual_extruder_enabled);

// A JSON text that parses, within 128 levels of nesting, or nothing.
std::optional<nlohmann::json> parse_request(std::string_view text);

// Compact text of a value as sent on the wire: record::append_compact's, the tree's one compact
// writer (invalid UTF-8 as U+FFFD, floats in the record layout: 0.00001, 1e-6, 1.0).
std::string to_wire(const nlohmann::json& value);
void append_wire(std::string& out, const nlohmann::json& value);

// Makes the session token: 32 random bytes as 64 lower-case hex characters.
std::string generate_session_token();

}  // namespace server
