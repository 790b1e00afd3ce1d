#pragma once
// application/x-www-form-urlencoded text of one query value (WHATWG URL Standard): ASCII
// letters, digits and * - . _ stay, a space becomes +, every other byte %XX in upper case.
#include <string>
#include <string_view>

namespace record {

std::string form_urlencode(std::string_view value);
// "key=value" with both parts encoded.
std::string form_pair(std::string_view key, std::string_view value);

}  // namespace record
