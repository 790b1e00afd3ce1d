/*
 * Fills a table of libcurl entry points from a shared library, and keeps one initialised copy for
 * the agent.
 */
#include "http/curl_library.hpp"

#include "base/shared_library.hpp"

namespace http::curl {

std::expected<Library, std::string> load(const char* soname) {
  Library lib;
  // Each entry holds the address of a member of `lib`, so open_library fills the struct directly.
  const base::LibrarySymbol symbols[] = {
#define HTTP_CURL_SYMBOL(name) {"curl_" #name, reinterpret_cast<void**>(&lib.name)},
      HTTP_CURL_FUNCTIONS(HTTP_CURL_SYMBOL)
#undef HTTP_CURL_SYMBOL
  };
  if (auto opened = base::open_library(soname, "HTTP library", symbols); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return lib;
}

const std::expected<Library, std::string>& library() {
  // The result is kept either way: a failure is not tried again.
  static const std::expected<Library, std::string> loaded = [] {
    auto lib = load("libcurl.so.4");
    if (lib && lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::expected<Library, std::string>(
          std::unexpect, "the HTTP library libcurl.so.4 failed to initialise");
    }
    return lib;
  }();
  return loaded;
}

}  // namespace http::curl
