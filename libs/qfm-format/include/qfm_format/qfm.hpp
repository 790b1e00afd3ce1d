#pragma once
// Reader of QFM1 streams: the plain file cut into segments, each sealed with AES-256-GCM on its
// own, behind a 24-byte header ("QFM1", the segment size as u32 little-endian, a 16-byte salt).
//
// The content key is HKDF-SHA256(salt = header salt, ikm = caller's 32-byte key, info =
// kStreamLabel). Segment n is sealed with the nonce salt[0..8) || n (u32 big-endian) and the
// additional data header || (1 for the last segment, else 0), so a cut, reordered or re-headed
// stream fails authentication.
//
// Plain bytes reach the writer one authenticated segment at a time: after a failure the output
// holds exactly the segments before the failing one. Memory: two buffers of segment size + 16
// bytes, whatever the stream's length.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qfm {

// The HKDF info of the format. The streams' producer fixes it; this is the one place the agent,
// the test encoder and the fixture generator (testdata/make_sample.py reads this line) take it
// from.
inline constexpr std::string_view kStreamLabel = "QFM1-stream";

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::uint32_t kMaxSegmentSize = 64u << 20;

class QfmError {
 public:
  enum class Kind : std::uint8_t { Io, NotQfm, BadSegmentSize, Tampered };

  static QfmError io(std::string what) { return QfmError(Kind::Io, std::move(what), 0); }
  static QfmError not_qfm() { return QfmError(Kind::NotQfm, {}, 0); }
  static QfmError bad_segment_size(std::uint32_t size) {
    return QfmError(Kind::BadSegmentSize, {}, size);
  }
  static QfmError tampered(std::uint32_t segment) { return QfmError(Kind::Tampered, {}, segment); }

  Kind kind() const { return kind_; }
  // The segment size for BadSegmentSize, the segment number for Tampered.
  std::uint32_t number() const { return number_; }
  // "ввод-вывод: ...", "это не файл QFM1", "недопустимый размер сегмента: 0",
  // "сегмент 3: не прошёл проверку подлинности".
  std::string text() const;

  bool operator==(const QfmError&) const = default;

 private:
  QfmError(Kind kind, std::string io_text, std::uint32_t number)
      : kind_(kind), io_text_(std::move(io_text)), number_(number) {}
  Kind kind_;
  std::string io_text_;
  std::uint32_t number_;
};

// A source of stream bytes. read() fills some of `buf` and returns how many bytes it wrote; 0
// only at the end of input. Failures are returned as text.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) = 0;
};

// A sink of plain bytes; write() takes all of `bytes` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
};

// A file descriptor as reader or writer (not owned; EINTR retried).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// Reads until `buf` is full or the input ends; the number of bytes read.
std::expected<std::size_t, std::string> read_full(Reader& input, std::span<std::uint8_t> buf);

// Decrypts the whole stream from `input` into `output`; the number of plain bytes written.
std::expected<std::uint64_t, QfmError> decrypt_stream(std::span<const std::uint8_t, kKeySize> key,
                                                      Reader& input, Writer& output);
// The same for streams whose segment size is known: a header stating another size fails with
// BadSegmentSize (that size) before any segment buffer is allocated or read.
std::expected<std::uint64_t, QfmError> decrypt_stream(std::span<const std::uint8_t, kKeySize> key,
                                                      Reader& input, Writer& output,
                                                      std::optional<std::uint32_t> segment_size);

// The content key of a stream (HKDF-SHA256 over the key, the salt and kStreamLabel). Shared with
// the test encoder; throws std::runtime_error only when OpenSSL itself fails.
void derive_content_key(std::span<const std::uint8_t, kKeySize> key,
                        std::span<const std::uint8_t, kSaltSize> salt,
                        std::span<std::uint8_t, kKeySize> out);

}  // namespace qfm
