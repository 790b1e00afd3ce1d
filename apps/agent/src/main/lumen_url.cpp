/*
 * Turns the --lumen-url text, or the built-in default when none was given, into a base URL ending
 * in "/", and throws when it does not parse or when its host needs flags that are missing.
 */
#include "main/lumen_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/error.hpp"

namespace startup {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string default_host() {
  auto u = boost::urls::parse_absolute_uri(kDefaultLumenUrl);
  return lower(u->encoded_host());
}

}  // namespace

bool is_maker_host(std::string_view host) {
  std::string h = lower(host);
  if (h == default_host()) return true;
  // The leading dot keeps "evilvantrel.example" out, and the size check refuses a host that is
  // nothing but the suffix.
  std::string suffix = "." + std::string(kMakerDomain);
  return h.size() > suffix.size() && h.ends_with(suffix);
}

std::string resolve_lumen_url(const std::optional<std::string>& lumen_url,
                              bool accept_new_lumen_url, bool i_understand_risk) {
  std::string given = lumen_url.value_or(std::string(kDefaultLumenUrl));
  auto parsed = boost::urls::parse_absolute_uri(given);
  if (!parsed) {
    throw base::Error(fmt::format("invalid --lumen-url {}: {}", given, parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  // A URL without an authority gets an empty host, which is never the maker's, so it needs both
  // flags.
  std::string host = url.has_authority() ? lower(url.encoded_host()) : std::string();
  if (!is_maker_host(host) && !(accept_new_lumen_url && i_understand_risk)) {
    throw base::Error(fmt::format(
        "non-default lumen url {} requires --accept-new-lumen-url --i-understand-risk", given));
  }
  url.normalize_scheme();
  url.normalize_authority();
  std::string path(url.encoded_path());
  // An empty path becomes "/", "/bundles" becomes "/bundles/", and a path already ending in "/"
  // stays.
  if (path.empty()) {
    url.set_path_absolute(true);
  } else if (path.back() != '/') {
    url.set_encoded_path(path + "/");
  }
  return std::string(url.buffer());
}

}  // namespace startup
