#pragma once
// Sending a prepared request through the printer module's HTTP client. Every request of the
// printer module (Moonraker reads, the control service, uploads, filament systems, camera probes,
// the scan's probes) goes through here, and goes direct: a printer is on the user's own network,
// and a proxy set for the cloud would either fail to reach it or answer in its place.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "printer/moonraker.hpp"

namespace printer {

boost::asio::awaitable<std::expected<http::Response, http::Error>> send_http(
    const moonraker::Env& env, http::Request request);

// The first `n` characters (code points) of a body read as lossy UTF-8.
std::string first_chars(const std::string& bytes, std::size_t n);

// Whether a Content-Type value is readable text (tab or 0x20-0x7E only).
bool readable_header(std::string_view value);

}  // namespace printer
