#pragma once
// SHA-256 (OpenSSL's) and its lower-case hex text: the tree's one way to hash bytes, whole or as
// they stream past.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// to_hex of the digest: 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// The digest of bytes given piece by piece. Throws std::runtime_error "SHA-256 is not available"
// when OpenSSL cannot make the context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when OpenSSL fails to take the bytes.
  bool update(std::string_view bytes);
  bool update(std::span<const std::uint8_t> bytes);
  // Once, after the last update.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace base
