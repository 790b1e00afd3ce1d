#pragma once
// Number texts of the STL and 3MF readers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace model_intake::num {

// Decimal text (optional sign, fraction, exponent; inf, infinity and nan in any case) rounded to
// the nearest value; too large a value reads as an infinity, too small as zero. Nothing when the
// whole text is not such a number.
std::optional<float> parse_f32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

// An optional "+" and decimal digits with a value up to 4294967295.
std::optional<uint32_t> parse_u32(std::string_view s);

}  // namespace model_intake::num
