// libFuzzer target: a recording's stream, read with the key 0x00..0x1f (the seeds are sealed
// with it). Any header and any bytes after it end in the plain text or an error; the reader never
// writes more plain bytes than the stream holds, and holds no more memory than its limits allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qfm_format/qfm.hpp"

namespace {

class BytesReader final : public qfm::Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
    // Short reads, as a pipe gives them, so a header or segment may straddle reads.
    const std::size_t n = std::min({buf.size(), bytes_.size(), std::size_t{7}});
    if (n) std::memcpy(buf.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class CountingWriter final : public qfm::Writer {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  std::uint64_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t key[qfm::kKeySize];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
  BytesReader input({data, size});
  CountingWriter output;
  auto r = qfm::decrypt_stream(std::span<const std::uint8_t, qfm::kKeySize>(key), input, output);
  if (r ? *r != output.written : false) std::abort();
  if (output.written > size) std::abort();
  if (!r) (void)r.error().text();
  return 0;
}
