#pragma once
// Which pages may open /rpc. A browser lets any web page open a WebSocket to 127.0.0.1 and tells
// the server only through `Origin` who asked; the hello token stays the real gate, but a web site
// in the user's browser is turned away at the upgrade rather than given a session to guess at.
#include <optional>
#include <string_view>

namespace server {

// Whether an upgrade carrying `origin` (the Origin header's value; nothing when there was none)
// may open /rpc. Allowed: no header, as the slicer's own client and native code send, and an
// http or https page served from loopback (127.0.0.0/8, localhost, [::1]; any port). Refused:
// every other origin, the opaque "null" (a sandboxed frame, a local file, a data: page) and any
// value that is not a well-formed origin.
bool origin_allowed(std::optional<std::string_view> origin);

}  // namespace server
