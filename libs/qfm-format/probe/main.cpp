// qfm-probe KEY_HEX FILE: decrypts a QFM1 stream with a 32-byte key given as 64 hex digits and
// prints the number of plain bytes, or the reader's error text (exit status 1). The plain bytes
// are checked and thrown away.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qfm_format/qfm.hpp"

namespace {

class DiscardWriter final : public qfm::Writer {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t>) override { return {}; }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qfm-probe KEY_HEX FILE\n");
    return 2;
  }
  const std::string hex = argv[1];
  std::array<std::uint8_t, qfm::kKeySize> key{};
  if (hex.size() != 2 * key.size()) {
    std::fprintf(stderr, "the key must be 64 hexadecimal digits\n");
    return 2;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      std::fprintf(stderr, "the key must be 64 hexadecimal digits\n");
      return 2;
    }
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[2]);
    return 2;
  }
  qfm::FdReader in(fd);
  DiscardWriter out;
  auto size = qfm::decrypt_stream(key, in, out);
  ::close(fd);
  if (!size) {
    std::printf("%s\n", size.error().text().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*size));
  return 0;
}
