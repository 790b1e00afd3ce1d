#pragma once
// Character-based cuts of UTF-8 texts (characters are Unicode scalar values).
#include <cstddef>
#include <string>
#include <string_view>

namespace assistant::turn {

std::string first_chars(std::string_view text, std::size_t n);
// The whole text when it has `n` characters or fewer.
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace assistant::turn
