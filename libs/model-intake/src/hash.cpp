/*
 * Digests the whole content behind an open descriptor with OpenSSL's EVP interface and returns it
 * as hexadecimal text. The descriptor is rewound first, so one that cannot seek, such as a pipe,
 * gives an error. It stays open afterwards, with its offset at the end of the file.
 */
#include "hash.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace model_intake {

std::expected<std::string, std::error_code> sha256_hex(int fd) {
  const auto sys = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  if (::lseek(fd, 0, SEEK_SET) < 0) return sys();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys();
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes "3f", and 32 bytes give 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace model_intake
