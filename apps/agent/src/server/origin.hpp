#pragma once
// Which pages may open /rpc. A browser lets any web page open a WebSocket to 127.0.0.1 and tells
// the server only through `Origin` who asked; the hello token stays the real gate, but a web site
// in the user's browser is turned away at the upgrade rather than given a session to guess at.
#include <optional>
#include <string_view>

namespace server {

// Whether an upgrade carrying `origin` (the Origin header's value; nothing when there was none)
// may open /rpc. Refused: what a web page in a browser can send, that is an http or https origin
// whose host is not loopback (127.0.0.0/8, [::1], localhost or a name under .localhost; any
// port) or not in the form of an origin, and the opaque "null" (a sandboxed frame, a data: or
// local file page); and a value with no scheme. Allowed: no header, as native clients send, a
// loopback http or https page, and any other scheme (the app:// or file:// page of a web view,
// an extension).
bool origin_allowed(std::optional<std::string_view> origin);

}  // namespace server
