// libFuzzer target: the cloud's error bodies. The first two bytes are the status, the rest the
// body; the retry test reads any body, and a quoted body is valid UTF-8 cut within its limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "nimbusway/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(400 + (data[0] << 8 | data[1]) % 200);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)nimbusway::is_ai_unavailable(503, body);
  const auto error = nimbusway::NimbusWayError::server(status, std::string(body));
  (void)nimbusway::is_retryable(error);
  (void)error.text();
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{200}}) {
    const std::string quoted = nimbusway::truncate_text(body, limit);
    if (quoted.size() > limit + 3 || !base::is_valid_utf8(quoted)) std::abort();
  }
  return 0;
}
