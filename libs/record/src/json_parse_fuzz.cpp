// libFuzzer target: any bytes through the text reader. A value that reads must write back to
// text that reads to the same value and the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = record::parse(text);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return 0;
  }
  std::string compact = record::to_compact(*v);
  auto again = record::parse(compact);
  if (!again || !record::typed_equal(*v, *again) || record::to_compact(*again) != compact) {
    std::abort();
  }
  auto indented = record::parse(record::to_indented(*v));
  if (!indented || !record::typed_equal(*v, *indented)) std::abort();
  return 0;
}
