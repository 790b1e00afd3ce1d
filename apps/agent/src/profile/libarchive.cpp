/*
 * Fills a table of function pointers from a library opened at run time, so callers go through
 * Library instead of link-time symbols.
 */
#include "profile/libarchive.hpp"

#include "base/shared_library.hpp"

namespace profile::libarchive {

std::expected<Library, std::string> load(const char* soname) {
  Library lib;
  const base::LibrarySymbol symbols[] = {
#define PROFILE_LIBARCHIVE_SYMBOL(name) {"archive_" #name, reinterpret_cast<void**>(&lib.name)},
      PROFILE_LIBARCHIVE_FUNCTIONS(PROFILE_LIBARCHIVE_SYMBOL)
#undef PROFILE_LIBARCHIVE_SYMBOL
  };
  if (auto opened = base::open_library(soname, "archive library", symbols); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return lib;
}

const std::expected<Library, std::string>& library() {
  // Initialised once, even with concurrent first calls; a failed load is kept too, not retried.
  static const std::expected<Library, std::string> loaded = load("libarchive.so.13");
  return loaded;
}

}  // namespace profile::libarchive
