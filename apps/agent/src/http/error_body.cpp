/*
 * Reads a refusal body as JSON; malformed text, another JSON type or a non-text member all give
 * none.
 */
#include "http/error_body.hpp"

#include "record/json.hpp"

namespace http {

std::optional<std::string> json_error_field(std::string_view body) {
  auto parsed = record::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace http
