#pragma once
// SHA-256 of a whole open file, from its start, as 64 lower-case hexadecimal characters.

#include <expected>
#include <string>
#include <system_error>

namespace model_intake {

std::expected<std::string, std::error_code> sha256_hex(int fd);

}  // namespace model_intake
