#pragma once
// SHA-256 of a whole open file, from its start, as 64 lower-case hexadecimal characters: the
// tree's one file digest.
#include <expected>
#include <string>
#include <system_error>

#include "endpoint/build_info.hpp"

namespace model_intake {

inline std::expected<std::string, std::error_code> sha256_hex(int fd) {
  return endpoint::sha256_fd_hex(fd);
}

}  // namespace model_intake
