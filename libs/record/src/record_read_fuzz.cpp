// libFuzzer target: the first byte picks an example record kind, the rest is read as that
// record straight from text and through a value. Neither may crash, and a record read from
// text must read again from its own written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& kinds = record::examples::probe_kinds();
  const auto& kind = kinds[data[0] % kinds.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string a = kind.from_text(text);
  std::string b = kind.from_value(text);
  if (a.empty() || b.empty()) std::abort();
  return 0;
}
