#pragma once
// A printer address as the user writes it: a host, a host and port, or an http(s) URL of a host.
// One printer may be written several ways ("127.0.0.1:7125", "http://127.0.0.1:7125",
// "http://127.0.0.1:7125/"): the registry compares their normal form, and keeps the text as
// entered.
#include <optional>
#include <string>
#include <string_view>

namespace printers_db {

// The scheme, the host (ASCII letters lower-cased; an IPv6 literal in brackets) and the port
// the agent reaches: "http://127.0.0.1:7125". A host without a scheme is Moonraker's port 7125
// over http; a URL without a port is its scheme's (80, 443). Nothing for any other text: the
// empty one, another scheme, user information, a path other than "/", a query or a fragment,
// a port outside 1 to 65535.
std::optional<std::string> normal_address(std::string_view address);

}  // namespace printers_db
