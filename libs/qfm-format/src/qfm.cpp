/*
 * Decrypts a QFM1 stream segment by segment, with one segment of look-ahead. decrypt_stream reads
 * the header through read_full, derives the content key, then loops: it fetches the next segment
 * to learn whether the current one is the last, authenticates and decrypts the current one, writes
 * it and swaps the buffers. Stream and I/O failures come back as QfmError, while OpenSSL failing
 * during key or cipher setup throws std::runtime_error.
 */
#include "qfm_format/qfm.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace qfm {
namespace {

struct QfmCipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using QfmCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, QfmCipherFree>;

// Builds the value byte by byte, so neither host byte order nor alignment matters: 00 00 01 00
// gives 65536.
std::uint32_t qfm_read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string QfmError::text() const {
  switch (kind_) {
    case Kind::Io: return "ввод-вывод: " + io_text_;
    case Kind::NotQfm: return "это не файл QFM1";
    case Kind::BadSegmentSize: return "недопустимый размер сегмента: " + std::to_string(number_);
    case Kind::Tampered:
      return "сегмент " + std::to_string(number_) + ": не прошёл проверку подлинности";
  }
  // Reached only if kind_ holds none of the listed values.
  return "это не файл QFM1";
}

// Pipes may return less than asked, so reads repeat until the buffer is full. A short count is no
// error here: it means the input ended, and the caller decides whether that is allowed.
std::expected<std::size_t, std::string> read_full(Reader& input, std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = input.read(buf.subspan(have));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

std::expected<std::size_t, std::string> FdReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal came before any data, so the read is simply tried again.
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<void, std::string> FdWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // write may take only part of the bytes; the loop goes on with the rest. An empty span
    // succeeds without a system call.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void derive_content_key(std::span<const std::uint8_t, kKeySize> key,
                        std::span<const std::uint8_t, kSaltSize> salt,
                        std::span<std::uint8_t, kKeySize> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw std::runtime_error("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, which also
  // covers the failure path below.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw std::runtime_error("HKDF context could not be made");
  // The parameters store pointers, not copies, so digest and info must live until EVP_KDF_derive
  // returns.
  char digest[] = "SHA256";
  std::string info(kStreamLabel);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok <= 0) throw std::runtime_error("HKDF derivation failed");
}

// Without an expected size, any segment size from 1 byte to kMaxSegmentSize is accepted.
std::expected<std::uint64_t, QfmError> decrypt_stream(std::span<const std::uint8_t, kKeySize> key,
                                                      Reader& input, Writer& output) {
  return decrypt_stream(key, input, output, std::nullopt);
}

std::expected<std::uint64_t, QfmError> decrypt_stream(std::span<const std::uint8_t, kKeySize> key,
                                                      Reader& input, Writer& output,
                                                      std::optional<std::uint32_t> segment_size) {
  std::uint8_t header[kHeaderSize];
  auto got = read_full(input, header);
  if (!got) return std::unexpected(QfmError::io(std::move(got.error())));
  // An empty or cut header is reported as a foreign file, not as an I/O failure.
  if (*got < kHeaderSize) return std::unexpected(QfmError::not_qfm());
  if (std::memcmp(header, "QFM1", 4) != 0) return std::unexpected(QfmError::not_qfm());
  const std::uint32_t segment = qfm_read_le32(header + 4);
  // The header alone sizes the buffers below: a stream whose producer is known is held to its
  // size before anything is allocated.
  if (segment < 1 || segment > kMaxSegmentSize || (segment_size && segment != *segment_size)) {
    return std::unexpected(QfmError::bad_segment_size(segment));
  }

  std::uint8_t content_key[kKeySize];
  derive_content_key(key, std::span<const std::uint8_t, kSaltSize>(header + 8, kSaltSize),
                     content_key);
  QfmCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, content_key, nullptr) != 1) {
    OPENSSL_cleanse(content_key, sizeof content_key);
    throw std::runtime_error("AES-256-GCM is not available");
  }
  // The cipher context now has its own key schedule, so the local copy is wiped here, as it is on
  // the failure path above.
  OPENSSL_cleanse(content_key, sizeof content_key);

  // Each full segment takes its plain size plus the tag. With segment 4 and 10 plain bytes, the
  // sealed pieces are 20, 20 and 18 bytes long.
  const std::size_t full = std::size_t{segment} + kTagSize;
  std::vector<std::uint8_t> current(full), next(full);
  got = read_full(input, current);
  if (!got) return std::unexpected(QfmError::io(std::move(got.error())));
  std::size_t len = *got;

  // The first 8 bytes come from the salt and stay fixed; the last 4 carry the segment number and
  // are set anew for each segment, as GCM must not reuse a nonce under one key.
  std::uint8_t nonce[12];
  std::memcpy(nonce, header + 8, 8);
  std::uint8_t aad[kHeaderSize + 1];
  std::memcpy(aad, header, kHeaderSize);

  std::uint64_t total = 0;
  for (std::uint32_t n = 0;; ++n) {
    // Even an empty plain file has one segment holding just its 16-byte tag, so a stream that ends
    // right after the header fails as segment 0.
    if (len < kTagSize) return std::unexpected(QfmError::tampered(n));
    std::size_t ahead = 0;
    // A short segment already means the input has ended, so only a full one needs the look-ahead.
    if (len == full) {
      got = read_full(input, next);
      if (!got) return std::unexpected(QfmError::io(std::move(got.error())));
      ahead = *got;
    }
    // In the 20, 20, 18 example the first two segments see bytes ahead and the third does not. If
    // the stream is cut after the second, that one is taken as last, its flag differs from the
    // sealed one and its tag fails.
    const bool last = ahead == 0;
    // Big-endian counter: segment 258 gives 00 00 01 02.
    nonce[8] = static_cast<std::uint8_t>(n >> 24);
    nonce[9] = static_cast<std::uint8_t>(n >> 16);
    nonce[10] = static_cast<std::uint8_t>(n >> 8);
    nonce[11] = static_cast<std::uint8_t>(n);
    aad[kHeaderSize] = last ? 1 : 0;

    // Fits an int, since a segment is at most 64 MiB.
    const int plain_len = static_cast<int>(len - kTagSize);
    int out_len = 0;
    // Passing no cipher and no key keeps those set before the loop and changes only the nonce. The
    // next call has no output buffer, which marks its input as additional data; it must come
    // before the ciphertext.
    bool authentic = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
                     EVP_DecryptUpdate(ctx.get(), nullptr, &out_len, aad, sizeof aad) == 1;
    // In place: the ciphertext is not needed once decrypted, and nothing of a segment is written
    // before its tag has been checked.
    authentic =
        authentic &&
        EVP_DecryptUpdate(ctx.get(), current.data(), &out_len, current.data(), plain_len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            current.data() + plain_len) == 1;
    int final_len = 0;
    // The tag is compared in this call, so the bytes in current are unproven until it succeeds.
    authentic =
        authentic && EVP_DecryptFinal_ex(ctx.get(), current.data() + out_len, &final_len) == 1;
    if (!authentic) return std::unexpected(QfmError::tampered(n));

    // Earlier segments may already be written when a later one fails, so the caller must treat the
    // output as incomplete unless a total is returned.
    auto wrote = output.write(
        std::span<const std::uint8_t>(current.data(), static_cast<std::size_t>(plain_len)));
    if (!wrote) return std::unexpected(QfmError::io(std::move(wrote.error())));
    total += static_cast<std::uint64_t>(plain_len);
    if (last) return total;
    // Exchanges the two buffers without copying their bytes; the old one is refilled by the next
    // look-ahead.
    std::swap(current, next);
    len = ahead;
  }
}

}  // namespace qfm
