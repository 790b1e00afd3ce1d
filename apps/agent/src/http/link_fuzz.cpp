// libFuzzer target: links as people paste them. Whatever the text, the normaliser gives nothing
// or a URL that Boost.URL reads as it is written; an http(s) link read again gives itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/url/parse.hpp>

#include "http/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = http::parse_link(text);
  if (!url) return 0;
  const std::string_view written = url->buffer();
  if (!boost::urls::parse_uri(written)) std::abort();
  if (url->scheme() == "http" || url->scheme() == "https") {
    const auto again = http::parse_link(written);
    if (!again || again->buffer() != written) std::abort();
  }
  return 0;
}
