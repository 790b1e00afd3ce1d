#pragma once
// Links as people paste them, read the way a browser's address bar reads them (the WHATWG URL
// rules): white space around the text and tabs and line breaks inside it are dropped, the scheme
// and host are lower-cased, a host in any script becomes its ASCII (punycode) form, a number host
// such as 127.1 becomes 127.0.0.1, "\" counts as "/" in http(s), ws(s), ftp and file links,
// the scheme's default port and an empty port or user name are dropped, "." and ".." path
// segments are resolved, and letters outside ASCII, spaces and other characters a URI cannot
// hold are percent-encoded. The result is that URL, written so that Boost.URL parses it.
//
// Where the WHATWG rules keep a character raw that RFC 3986 does not allow ("|", "^", a "%" that
// starts no escape, ...), it is percent-encoded here as well: the same address for any server.
#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace http {

// Nothing when the text is not an absolute URL (no scheme, an empty or malformed host of an
// http(s) link, a port that is no number or above 65535, ...).
std::optional<boost::urls::url> parse_link(std::string_view text);

}  // namespace http
