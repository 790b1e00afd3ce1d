/*
 * Hashes bytes with SHA-256 through an OpenSSL digest context that each object owns from
 * construction to destruction. Pieces go in by update in order, then finish closes the digest, so
 * nothing may be added after it.
 */
#include "base/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "base/random.hpp"

namespace base {

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(std::string_view bytes) {
  return EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

bool Sha256::update(std::span<const std::uint8_t> bytes) {
  return EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

}  // namespace base
