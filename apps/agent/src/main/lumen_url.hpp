#pragma once
// The base URL of the signed profile bundles. A host outside the maker's domain is accepted only
// with both acknowledgement flags, because the bundles it serves change the user's profiles.
#include <optional>
#include <string>
#include <string_view>

namespace startup {

// 42 characters; every path below it ends in "/" so relative references resolve beneath it.
inline constexpr std::string_view kDefaultLumenUrl = "https://cdn.vantrel.example/VantrelRevazi/";
// Hosts that end with "." followed by this domain are the maker's.
inline constexpr std::string_view kMakerDomain = "vantrel.example";

// The checked URL text, its path ending in "/". Throws base::Error:
//   "invalid --lumen-url <text>: <parser error>"
//   "non-default lumen url <text> requires --accept-new-lumen-url --i-understand-risk"
std::string resolve_lumen_url(const std::optional<std::string>& lumen_url,
                              bool accept_new_lumen_url, bool i_understand_risk);

// The maker-host rule: the default URL's host, or any host under "." + the maker's domain.
bool is_maker_host(std::string_view host);

}  // namespace startup
