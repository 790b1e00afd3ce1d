#pragma once
// agent.system.openUrl: only https links to the maker's web site are opened, in the user's
// default browser.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::external_url {

// The family's table.
const MethodTable& table();

inline constexpr std::string_view kSiteHost = "vantrel.example";
inline constexpr std::string_view kNotAllowed = "адрес не входит в список разрешённых";

// The parsed, normalised URL, or nothing when it is not allowed.
std::expected<std::string, std::string> check_allowed(std::string_view link);

boost::asio::awaitable<server::DispatchResult> open_url(const Call& call);

}  // namespace dispatch::cloud::external_url
