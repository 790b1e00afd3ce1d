#pragma once
// libcurl, opened on first use instead of by the loader: it brings some thirty shared libraries
// (TLS stacks, Kerberos, LDAP, IDN...) whose mapping and relocation would otherwise come before
// the agent's first line of code, while a start makes no HTTP request at all.
//
// library() opens it once, from whichever thread asks first, and runs curl_global_init inside that
// same once. A machine without libcurl still starts; each request then fails with the loader's
// reason instead of the agent failing to start or crashing.
#include <expected>
#include <string>

#include <curl/curl.h>

namespace http::curl {

// The libcurl functions the client calls, each under its name without the `curl_` prefix.
#define HTTP_CURL_FUNCTIONS(X) \
  X(global_init)               \
  X(easy_init)                 \
  X(easy_setopt)               \
  X(easy_getinfo)              \
  X(easy_cleanup)              \
  X(easy_strerror)             \
  X(easy_pause)                \
  X(multi_init)                \
  X(multi_setopt)              \
  X(multi_add_handle)          \
  X(multi_remove_handle)       \
  X(multi_socket_action)       \
  X(multi_info_read)           \
  X(multi_strerror)            \
  X(multi_cleanup)             \
  X(slist_append)              \
  X(slist_free_all)            \
  X(mime_init)                 \
  X(mime_addpart)              \
  X(mime_name)                 \
  X(mime_data)                 \
  X(mime_data_cb)              \
  X(mime_filename)             \
  X(mime_type)                 \
  X(mime_free)

struct Library {
#define HTTP_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  HTTP_CURL_FUNCTIONS(HTTP_CURL_MEMBER)
#undef HTTP_CURL_MEMBER
};

// Opens `soname` and resolves every function above; the error names the library and the
// loader's reason (a missing file, a missing function). Does not initialise libcurl.
std::expected<Library, std::string> load(const char* soname);

// The agent's libcurl ("libcurl.so.4"), opened and initialised on the first call.
const std::expected<Library, std::string>& library();

}  // namespace http::curl
