// The keystore's key derivation alone in a process of its own: what a start pays for the key on
// this machine when nothing else runs, loading only the C library and libsodium.
// Usage: bench_rpc_fresh_derivation <salt file>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sodium.h>

#include "core/keystore.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_rpc_fresh_derivation <salt file>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string salt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (salt.size() != crypto_pwhash_SALTBYTES || sodium_init() < 0) return 1;
  static constexpr std::string_view kFingerprint = "bench-machine-fingerprint";
  std::array<unsigned char, 32> key{};
  return crypto_pwhash(key.data(), key.size(), kFingerprint.data(), kFingerprint.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), keystore::kKdfPasses,
                       keystore::kKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) == 0
             ? 0
             : 1;
}
