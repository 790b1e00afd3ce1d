#pragma once
// Checking an address or a camera URL before the user saves it. Every failure is part of the
// result ("ok" false and an "error" text), never an error of the call.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "printer/moonraker.hpp"

namespace printer::probe {

// PrinterProbeResult of GET <base_url(address)>/server/info (5 s), with the key when given.
boost::asio::awaitable<nlohmann::json> probe_printer(const moonraker::Env& env, std::string address,
                                                     std::optional<std::string> api_key);

// CameraProbeResult: HEAD, or GET of one byte when HEAD fails or is not allowed (3 s).
boost::asio::awaitable<nlohmann::json> probe_camera(const moonraker::Env& env, std::string url);

}  // namespace printer::probe
