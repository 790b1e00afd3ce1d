/*
 * Writes QFM1 streams with AES-256-GCM and supplies the in-memory readers, writers and sample data
 * that tests feed to it. `encrypt_stream` emits the header, derives a content key from the
 * caller's key and the salt, then seals one segment at a time while holding the next, since each
 * segment's tag also covers whether it is the last. `encrypt_bytes` wraps this for whole strings,
 * and `stream_length` computes the same size without encrypting. The sample key, salt and default
 * segment size must stay in step with the stored fixture.
 */
#include "qfm_encoder.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "base/sha256.hpp"

namespace qfm::testing {
namespace {

struct EncoderCipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// The header goes out before the cipher is set up or any plain is read, so an error return can
// leave a partial stream in `out`.
std::expected<std::uint64_t, std::string> encrypt_stream(
    std::span<const std::uint8_t, kKeySize> key, const EncodeOptions& options, Reader& plain,
    Writer& out) {
  const std::uint32_t s = options.segment_size;
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, "QFM1", 4);
  // Little-endian: 1 MiB is stored as 00 00 10 00. The segment counter in the nonce below is
  // big-endian.
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(s >> (8 * i));
  std::memcpy(header + 8, options.salt.data(), kSaltSize);
  if (auto w = out.write(header); !w) return std::unexpected(w.error());
  std::uint64_t total = kHeaderSize;

  std::uint8_t content_key[kKeySize];
  derive_content_key(key, options.salt, content_key);
  std::unique_ptr<EVP_CIPHER_CTX, EncoderCipherFree> ctx(EVP_CIPHER_CTX_new());
  // Sets the cipher and key once with no nonce; the loop then gives only a new nonce for each
  // segment and the key stays in place.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, content_key, nullptr) != 1) {
    return std::unexpected(std::string("AES-256-GCM is not available"));
  }

  // Each buffer has room for the tag after a full segment, so ciphertext and tag go out in one
  // write.
  std::vector<std::uint8_t> current(std::size_t{s} + kTagSize), next(std::size_t{s} + kTagSize);
  auto got = read_full(plain, std::span(current.data(), s));
  if (!got) return std::unexpected(got.error());
  std::size_t len = *got;
  std::uint8_t nonce[12];
  // The nonce is the first 8 salt bytes followed by the 4-byte segment number, so it differs
  // between the segments of a stream.
  std::memcpy(nonce, header + 8, 8);
  // Authenticated but not encrypted: the whole header and one last-flag byte. A changed size or
  // salt in the header therefore breaks the tags too.
  std::uint8_t aad[kHeaderSize + 1];
  std::memcpy(aad, header, kHeaderSize);
  for (std::uint32_t n = 0;; ++n) {
    std::size_t ahead = 0;
    // Only a full segment needs a look ahead; a short one already ends the plain. With 32 bytes
    // and size 16, segment 0 finds 16 more and segment 1 finds none and is marked last. Empty
    // plain passes through once with `len` 0 and yields a bare tag.
    if (len == s) {
      got = read_full(plain, std::span(next.data(), s));
      if (!got) return std::unexpected(got.error());
      ahead = *got;
    }
    const bool last = ahead == 0;
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    aad[kHeaderSize] = last ? 1 : 0;
    int out_len = 0, final_len = 0;
    // GCM needs this order: nonce, then the additional data (null output), then the text, then the
    // final step, and only after that the tag. The text is encrypted in place.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &out_len, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(ctx.get(), current.data(), &out_len, current.data(),
                          static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), current.data() + out_len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            current.data() + len) != 1) {
      return std::unexpected(std::string("encryption failed"));
    }
    if (auto w = out.write(std::span<const std::uint8_t>(current.data(), len + kTagSize)); !w) {
      return std::unexpected(w.error());
    }
    total += len + kTagSize;
    if (last) return total;
    // The segment read ahead becomes the current one without a copy, and the old buffer is free
    // for the next read.
    std::swap(current, next);
    len = ahead;
  }
}

// Turns an error into an exception, so callers get a complete stream or none.
std::string encrypt_bytes(std::span<const std::uint8_t, kKeySize> key, const EncodeOptions& options,
                          std::string_view plain) {
  StringReader in(plain);
  StringWriter out;
  auto r = encrypt_stream(key, options, in, out);
  if (!r) throw std::runtime_error(r.error());
  return std::move(out.bytes);
}

// Rounds the segment count up, with one segment for empty plain: 33 bytes at size 16 give (33 +
// 15) / 16 = 3. `segment_size` is the divisor and must not be zero for non-empty plain.
std::uint64_t stream_length(std::uint64_t plain_size, std::uint32_t segment_size) {
  const std::uint64_t segments =
      plain_size == 0 ? 1 : (plain_size + segment_size - 1) / segment_size;
  return kHeaderSize + plain_size + kTagSize * segments;
}

// Once the view is used up this returns 0, which marks the end of input.
std::expected<std::size_t, std::string> StringReader::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), s_.size());
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

std::expected<void, std::string> StringWriter::write(std::span<const std::uint8_t> b) {
  bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  return {};
}

std::expected<std::size_t, std::string> PatternReader::read(std::span<std::uint8_t> buf) {
  // The minimum is taken in 64 bits before narrowing, so a large remaining size is not cut short.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at_));
  // Counts from `at_`, so the pattern does not depend on how reads are split. As 251 does not
  // divide a power of two, neighbouring segments differ: the one at 1 MiB starts with 149.
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((at_ + i) % 251);
  at_ += n;
  return n;
}

// Must produce the same bytes as PatternReader, whose digest is taken in `pattern_sha256_hex`.
std::string pattern_bytes(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

// Hashes through a 1 MiB buffer, so memory use does not grow with `size`.
std::string pattern_sha256_hex(std::uint64_t size) {
  base::Sha256 digest;
  PatternReader plain(size);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = plain.read(buf);
    if (!n || *n == 0) break;
    digest.update(std::span<const std::uint8_t>(buf.data(), *n));
  }
  return digest.finish_hex();
}

std::array<std::uint8_t, kKeySize> sample_key() {
  std::array<std::uint8_t, kKeySize> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Leaves the segment size at its 1 MiB default, which the fixture comparison relies on.
EncodeOptions sample_options() {
  EncodeOptions o;
  for (std::size_t i = 0; i < kSaltSize; ++i) o.salt[i] = static_cast<std::uint8_t>(0x10 + i);
  return o;
}

}  // namespace qfm::testing
