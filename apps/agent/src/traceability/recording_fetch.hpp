#pragma once
// The storage download of a recording: a plain GET of the granted address over https, with its
// own HTTP client (no bearer token, no redirect followed, 300 s for the whole transfer), the body
// written to `fd` as it arrives and counted against the one length the grant allows.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace traceability::recording {

// Succeeds when exactly `expected_length` bytes were written to `fd`. Failures are internal
// reasons ("Recording exceeds declared size", "Truncated recording", "Storage redirected", a
// transport failure); the address is in none of them.
boost::asio::awaitable<std::expected<void, std::string>> fetch_stream(boost::asio::io_context& io,
                                                                      std::string url,
                                                                      std::uint64_t expected_length,
                                                                      int fd);

}  // namespace traceability::recording
