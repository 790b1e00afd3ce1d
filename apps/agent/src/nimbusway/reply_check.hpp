#pragma once
// The reply step every typed NimbusWay call shares: a status outside 2xx is Server with the body
// cut to 1000 bytes; a body that does not read as the record is Decode with the reader's text
// and the body cut to 500 bytes.
#include <expected>

#include "http/client.hpp"
#include "nimbusway/error.hpp"
#include "record/record.hpp"

namespace nimbusway {

inline std::expected<void, NimbusWayError> check_reply_status(const http::Response& response) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(NimbusWayError::server(static_cast<std::uint16_t>(response.status),
                                                  truncate_text(response.body, 1000)));
  }
  return {};
}

template <class T>
std::expected<T, NimbusWayError> read_reply(const http::Response& response) {
  if (auto ok = check_reply_status(response); !ok) return std::unexpected(ok.error());
  auto read = record::from_text<T>(response.body);
  if (!read) {
    return std::unexpected(NimbusWayError::decode(read.error().text() +
                                                  "; body=" + truncate_text(response.body, 500)));
  }
  return std::move(*read);
}

}  // namespace nimbusway
