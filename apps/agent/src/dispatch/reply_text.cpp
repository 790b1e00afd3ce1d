#include "dispatch/reply_text.hpp"

#include "base/utf8.hpp"
#include "http/error_body.hpp"

namespace dispatch {
namespace {

constexpr std::size_t kBodyCharacters = 200;

}  // namespace

std::string error_text_from_body(std::string_view body) {
  if (auto field = http::json_error_field(body)) return std::move(*field);
  std::size_t i = 0;
  for (std::size_t n = 0; n < kBodyCharacters && i < body.size(); ++n) {
    base::next_code_point(body, i);
  }
  return std::string(body.substr(0, i));
}

}  // namespace dispatch
