#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"
#include "record/json.hpp"
#include "record/number.hpp"
#include "server/session.hpp"

namespace server {
namespace {

using nlohmann::json;

// The slow, exact writer: used for whatever the fast paths below do not cover.
void append_dumped(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_wire_string(std::string& out, const std::string& s) {
  // Well-formed UTF-8 holding no byte that JSON escapes is written as it is.
  if (!base::is_valid_utf8(s, {.refuse_json_escapes = true})) {
    append_dumped(out, json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void append_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_wire_string(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_wire_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case json::value_t::number_float:
      // The tree's one float layout (0.00001, 1e-6), not the library's (1e-05).
      record::append_json_double(out, value.get<double>());
      return;
    default:
      // A number kept as it was written (a request's id); other binary values and the
      // discarded value.
      if (auto number = record::number_written_text(value)) {
        out += *number;
        return;
      }
      append_dumped(out, value);
      return;
  }
}

}  // namespace

void append_wire(std::string& out, const json& value) { append_value(out, value); }

std::string to_wire(const json& value) {
  std::string out;
  out.reserve(256);
  append_value(out, value);
  return out;
}

}  // namespace server
