#include "http/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace http::curl {

std::expected<Library, std::string> load(const char* soname) {
  // RTLD_LOCAL: curl's own dependencies must not start resolving other libraries' symbols.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        fmt::format("the HTTP library {} could not be loaded: {}", soname, ::dlerror()));
  }
  Library lib;
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
      missing += missing.empty() ? name : fmt::format(", {}", name);
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
#define HTTP_CURL_BIND(name) bind(lib.name, "curl_" #name);
  HTTP_CURL_FUNCTIONS(HTTP_CURL_BIND)
#undef HTTP_CURL_BIND
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("the HTTP library {} lacks {}", soname, missing));
  }
  // Never closed: curl keeps threads, TLS state and atexit handlers of its own.
  return lib;
}

const std::expected<Library, std::string>& library() {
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
