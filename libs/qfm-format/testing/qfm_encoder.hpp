#pragma once
// A QFM1 writer for tests and benchmarks only: the agent reads recordings, it never makes them.
// The streams it makes are those the cloud's storage serves (testdata/sample.qfm is one, made by
// an independent script; the encoder reproduces it byte for byte).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qfm_format/qfm.hpp"

namespace qfm::testing {

struct EncodeOptions {
  std::uint32_t segment_size = 1u << 20;
  std::array<std::uint8_t, kSaltSize> salt{};
};

// Encrypts all of `plain` into `out`; the number of stream bytes written.
std::expected<std::uint64_t, std::string> encrypt_stream(
    std::span<const std::uint8_t, kKeySize> key, const EncodeOptions& options, Reader& plain,
    Writer& out);

// The same over whole strings.
std::string encrypt_bytes(std::span<const std::uint8_t, kKeySize> key, const EncodeOptions& options,
                          std::string_view plain);

// Stream length for a plain size and segment size: 24 + size + 16 per segment (at least one).
std::uint64_t stream_length(std::uint64_t plain_size, std::uint32_t segment_size);

// Readers and writers over memory, and a reader of a generated plain file (byte i = i mod 251).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override;

 private:
  std::string_view s_;
};
class StringWriter final : public Writer {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;
  std::string bytes;
};
class PatternReader final : public Reader {
 public:
  explicit PatternReader(std::uint64_t size) : size_(size) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override;

 private:
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// The plain bytes of PatternReader(size).
std::string pattern_bytes(std::uint64_t size);

// SHA-256 as lower-case hex: of some bytes, and of pattern_bytes(size) without holding them.
std::string sha256_hex(std::string_view bytes);
std::string pattern_sha256_hex(std::uint64_t size);

// Key 0x00..0x1f and salt 0x10..0x1f: the fixture's.
std::array<std::uint8_t, kKeySize> sample_key();
EncodeOptions sample_options();

}  // namespace qfm::testing
