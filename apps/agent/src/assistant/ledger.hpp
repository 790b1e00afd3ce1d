#pragma once
// What the turns of one cycle share: kept by the hub between a turn that asked the person (or
// offered variants) and the turn that answers it. The tools add their own fields.
#include <cstdint>

namespace assistant {

struct TurnLedger {
  // Model calls made in the cycle so far.
  std::uint32_t model_calls = 0;
  // The cycle builds variants of a part, offered with show_variants.
  bool builds_variants = false;
};

}  // namespace assistant
