#pragma once
// UTF-8 helpers shared by the readers and the name rules (the checks and the white space are
// base/utf8.hpp's).

#include <cstdint>
#include <string>
#include <string_view>

namespace model_intake::text {

// Decodes with every invalid sequence replaced by U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);
std::string encode(std::u32string_view cps);
// Code page 437, the ZIP default for names without the UTF-8 flag.
std::string decode_cp437(std::string_view bytes);
// Full Unicode lower-casing.
std::string to_lower(std::string_view utf8);

}  // namespace model_intake::text
