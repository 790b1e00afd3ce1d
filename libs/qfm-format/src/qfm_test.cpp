/*
 * Checks the QFM1 reader against streams made by the test encoder, against a stored fixture and
 * through a separate probe program. Most tests build a stream with `encrypt_bytes`, damage or cut
 * it at a computed offset, and pass it to `decrypt`, which returns both the result and the plain
 * bytes written before any failure. The offsets rest on a 24-byte header followed by segments that
 * each carry a 16-byte tag. Small readers and writers that count or fail stand in for real input
 * and output where the test is about how much is read or how errors are passed on.
 */
#include "qfm_format/qfm.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "qfm_encoder.hpp"

namespace {

using qfm::QfmError;
using namespace qfm::testing;

// A file that cannot be opened gives an empty string rather than an error, so callers notice a
// missing fixture through a size or content check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the output next to the result, because a failed decryption may already have written the
// segments before the bad one.
struct Decrypted {
  std::expected<std::uint64_t, QfmError> result;
  std::string plain;
};

Decrypted decrypt(std::string_view stream, std::array<std::uint8_t, 32> key = sample_key()) {
  StringReader in(stream);
  StringWriter out;
  auto r = qfm::decrypt_stream(key, in, out);
  return {std::move(r), std::move(out.bytes)};
}

// The default `salt_first` leaves the sample salt as it is. Another value gives a stream with a
// different content key and nonce prefix under the same caller's key.
EncodeOptions segments_of(std::uint32_t size, std::uint8_t salt_first = 0x10) {
  EncodeOptions o = sample_options();
  o.segment_size = size;
  o.salt[0] = salt_first;
  return o;
}

TEST(QfmFixture, EncoderReproducesTheIndependentFixtureAndTheReaderReadsIt) {
  const std::string fixture = slurp(std::string(QFM_TESTDATA) + "/sample.qfm");
  ASSERT_EQ(fixture.size(), 1048633u);
  const std::string plain = pattern_bytes(1048577);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(encrypt_bytes(sample_key(), sample_options(), plain) == fixture)
      << "the encoder no longer matches testdata/make_sample.py";

  auto d = decrypt(fixture);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(*d.result, 1048577u);
  std::string expected_digest = slurp(std::string(QFM_TESTDATA) + "/sample.plain.sha256");
  // Keeps the 64 hex digits of the digest and drops what follows them in the file, such as a line
  // end.
  expected_digest.resize(64);
  EXPECT_EQ(sha256_hex(d.plain), expected_digest);
  // One byte past 1 MiB needs a second segment: 24 + 1048577 + 2 * 16 = 1048633. Exactly 1 MiB
  // fits in one: 24 + 1048576 + 16 = 1048616.
  EXPECT_EQ(stream_length(1048577, 1u << 20), 1048633u);
  EXPECT_EQ(stream_length(1048576, 1u << 20), 1048616u);
}

TEST(QfmHeader, RefusesWhatIsNotAStreamWithItsText) {
  const std::string good = encrypt_bytes(sample_key(), segments_of(16), "hello");
  // Overwrites header bytes 4 to 7, the little-endian segment size; 67108865 becomes 01 00 00 04.
  // The rest of the stream stays valid, so the size is what gets refused.
  auto with_size = [&](std::uint32_t s) {
    std::string h = good;
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(s >> (8 * i));
    return h;
  };
  struct Case {
    std::string name;
    std::string stream;
    std::string text;
  };
  // The last two cases have a good header but no complete tag after it. Even an empty plain has
  // one 16-byte segment, so 0 or 15 bytes there is a failure of segment 0, not an empty result.
  const Case cases[] = {
      {"empty", "", "это не файл QFM1"},
      {"23 bytes", good.substr(0, 23), "это не файл QFM1"},
      {"wrong magic", "QFM2" + good.substr(4), "это не файл QFM1"},
      {"segment size 0", with_size(0), "недопустимый размер сегмента: 0"},
      {"segment size 64 MiB + 1", with_size(67108865), "недопустимый размер сегмента: 67108865"},
      {"header alone", good.substr(0, 24), "сегмент 0: не прошёл проверку подлинности"},
      {"header and 15 bytes", good.substr(0, 39), "сегмент 0: не прошёл проверку подлинности"},
  };
  for (const auto& c : cases) {
    auto d = decrypt(c.stream);
    ASSERT_FALSE(d.result) << c.name;
    EXPECT_EQ(d.result.error().text(), c.text) << c.name;
    EXPECT_TRUE(d.plain.empty()) << c.name;
  }
}

TEST(QfmHeader, AcceptsTheSmallestAndLargestSegmentSizes) {
  // With size 1, "abc" becomes three segments of 17 bytes; with the largest size it is a single
  // short segment.
  for (std::uint32_t s : {1u, qfm::kMaxSegmentSize}) {
    const std::string plain = "abc";
    auto d = decrypt(encrypt_bytes(sample_key(), segments_of(s), plain));
    ASSERT_TRUE(d.result) << s << ": " << d.result.error().text();
    EXPECT_EQ(d.plain, plain);
  }
}

// A reader that counts what was asked of it: a refused header must be all that was read.
class CountingReader final : public qfm::Reader {
 public:
  explicit CountingReader(std::string_view s) : inner_(s) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
    auto n = inner_.read(buf);
    // Failed reads add nothing, so `taken` is the number of bytes really handed over.
    if (n) taken += *n;
    return n;
  }
  std::size_t taken = 0;

 private:
  StringReader inner_;
};

TEST(QfmHeader, AKnownSegmentSizeIsCheckedBeforeAnySegmentIsRead) {
  const std::string stream = encrypt_bytes(sample_key(), segments_of(64), pattern_bytes(200));
  // The known size must match exactly; it is not an upper limit. The stream says 64, so a smaller
  // value, one just above and the maximum are all refused, and the error names the stream's 64,
  // not the expected value.
  for (std::uint32_t expected : {32u, 65u, qfm::kMaxSegmentSize}) {
    CountingReader in(stream);
    StringWriter out;
    auto r = qfm::decrypt_stream(sample_key(), in, out, expected);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error(), QfmError::bad_segment_size(64)) << expected;
    EXPECT_EQ(r.error().text(), "недопустимый размер сегмента: 64") << expected;
    // This also forbids reading ahead: a reader that buffered past the header would fail here even
    // if it returned the right error.
    EXPECT_EQ(in.taken, qfm::kHeaderSize) << expected;
    EXPECT_TRUE(out.bytes.empty()) << expected;
  }
  CountingReader in(stream);
  StringWriter out;
  auto r = qfm::decrypt_stream(sample_key(), in, out, 64u);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out.bytes, pattern_bytes(200));
}

TEST(QfmSegments, EdgeLengthsRoundTrip) {
  // Empty plain is one 16-byte segment; an exact multiple ends with a full last segment.
  for (std::size_t size : {0, 1, 15, 16, 17, 32, 33, 100}) {
    const std::string plain = pattern_bytes(size);
    const std::string stream = encrypt_bytes(sample_key(), segments_of(16), plain);
    // With 16-byte segments, 32 plain bytes take two segments and 24 + 32 + 32 = 88 bytes, while
    // 33 take three and 24 + 33 + 48 = 105.
    EXPECT_EQ(stream.size(), stream_length(size, 16)) << size;
    auto d = decrypt(stream);
    ASSERT_TRUE(d.result) << size << ": " << d.result.error().text();
    EXPECT_EQ(*d.result, size);
    EXPECT_EQ(d.plain, plain);
  }
}

TEST(QfmSegments, TamperingFailsAtTheSegmentAndKeepsOnlyEarlierPlain) {
  const std::string plain = pattern_bytes(16 * 5 + 3);  // segments 0..5
  const std::string stream = encrypt_bytes(sample_key(), segments_of(16), plain);
  // Length of a full segment in the stream: 16 bytes of ciphertext and its 16-byte tag.
  const std::size_t seg = 32;

  std::string flipped = stream;
  // Offset 24 + 96 + 5 = 125 is a ciphertext byte inside segment 3, so segments 0 to 2 still give
  // their 48 plain bytes.
  flipped[24 + 3 * seg + 5] ^= 0x01;
  auto d = decrypt(flipped);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error(), QfmError::tampered(3));
  EXPECT_EQ(d.plain, plain.substr(0, 48));

  // Cut after the second of three full segments: the second now claims to be last.
  const std::string three = encrypt_bytes(sample_key(), segments_of(16), pattern_bytes(48));
  // The cut falls on a segment boundary, so no tag is damaged. Segment 1 was sealed with a last
  // flag of 0, and that flag is part of what its tag covers.
  d = decrypt(three.substr(0, 24 + 2 * seg));
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error(), QfmError::tampered(1));
  EXPECT_EQ(d.plain, pattern_bytes(16));

  // Moved segments.
  std::string swapped = stream;
  // Exchanges segments 0 and 1 whole. The segment number is in the nonce, so neither verifies in
  // its new place and the first one is reported.
  std::swap_ranges(swapped.begin() + 24, swapped.begin() + 24 + seg, swapped.begin() + 24 + seg);
  EXPECT_EQ(decrypt(swapped).result.error(), QfmError::tampered(0));

  // Another key.
  auto other_key = sample_key();
  other_key[31] ^= 1;
  EXPECT_EQ(decrypt(stream, other_key).result.error(), QfmError::tampered(0));

  // A segment from a stream with another salt, same key and position.
  const std::string foreign = encrypt_bytes(sample_key(), segments_of(16, 0x99), plain);
  std::string mixed = stream;
  // Replaces only segment 1. Segment 0 still belongs to this salt and decrypts, which is why 16
  // plain bytes are expected.
  std::copy(foreign.begin() + 24 + seg, foreign.begin() + 24 + 2 * seg, mixed.begin() + 24 + seg);
  d = decrypt(mixed);
  EXPECT_EQ(d.result.error(), QfmError::tampered(1));
  EXPECT_EQ(d.plain, plain.substr(0, 16));
}

// Serves `head` and then reports an error where StringReader would report the end of input. It
// holds only a view, so the text must outlive it.
class FailingReader final : public qfm::Reader {
 public:
  explicit FailingReader(std::string_view head) : head_(head) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
    if (head_.empty()) return std::unexpected(std::string("Input/output error"));
    const std::size_t n = std::min(buf.size(), head_.size());
    std::memcpy(buf.data(), head_.data(), n);
    head_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view head_;
};

class FailingWriter final : public qfm::Writer {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("No space left on device"));
  }
};

TEST(QfmIo, ReadAndWriteFailuresAreIoErrors) {
  const std::string stream = encrypt_bytes(sample_key(), segments_of(16), pattern_bytes(40));
  // The input breaks inside the header, right after it, and 4 bytes into segment 1. In each case
  // the read error must come through and not be taken for a truncated stream.
  for (std::size_t cut : {std::size_t{10}, std::size_t{24}, std::size_t{24 + 32 + 4}}) {
    FailingReader in(std::string_view(stream).substr(0, cut));
    StringWriter out;
    auto r = qfm::decrypt_stream(sample_key(), in, out);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().text(), "ввод-вывод: Input/output error") << cut;
  }
  StringReader in(stream);
  FailingWriter out;
  auto r = qfm::decrypt_stream(sample_key(), in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ввод-вывод: No space left on device");
}

// The hex key spells out the bytes of `sample_key`. A child that could not be run gives an empty
// string, which matches no expected output; the exit status is not looked at.
std::string run_probe(const std::string& file) {
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto ran = platform::run_child_reading_output({.argv = {QFM_PROBE, key, file}});
  return ran ? ran->out : std::string();
}

TEST(QfmProbe, PrintsThePlainSizeOrTheError) {
  const std::string sample = std::string(QFM_TESTDATA) + "/sample.qfm";
  EXPECT_EQ(run_probe(sample), "1048577\n");
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char name[] = "/tmp/qfm-probe-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  // Keeps the header and the full first segment and drops the one-byte second. The result is
  // 1048616 bytes, the length of a valid 1 MiB stream, so only the last flag under the tag gives
  // the cut away.
  const std::string cut = slurp(sample).substr(0, 24 + (1 << 20) + 16);
  ASSERT_EQ(::write(fd, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  ::close(fd);
  EXPECT_EQ(run_probe(name), "сегмент 0: не прошёл проверку подлинности\n");
  ::unlink(name);
}

}  // namespace
