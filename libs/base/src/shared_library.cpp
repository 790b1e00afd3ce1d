#include "base/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace base {

std::expected<void, std::string> open_library(const char* soname, std::string_view what,
                                              std::span<const LibrarySymbol> symbols) {
  // RTLD_LOCAL: the library's own dependencies must not start resolving other libraries' symbols.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        fmt::format("the {} {} could not be loaded: {}", what, soname, ::dlerror()));
  }
  std::string missing;
  for (const auto& symbol : symbols) {
    *symbol.address = ::dlsym(handle, symbol.name);
    if (*symbol.address == nullptr) {
      if (!missing.empty()) missing += ", ";
      missing += symbol.name;
    }
  }
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("the {} {} lacks {}", what, soname, missing));
  }
  // Never closed: such libraries keep threads, caches and exit handlers of their own.
  return {};
}

}  // namespace base
