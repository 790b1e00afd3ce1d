#include "record/canonical.hpp"

#include "record/json.hpp"
#include "record/number.hpp"

namespace record {

std::string float_error(double v) {
  return "canonical-json forbids float values: " + debug_double(v);
}

std::expected<void, std::string> write_canonical(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::number_float: return std::unexpected(float_error(v.get<double>()));
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_canonical(e, out); !r) return r;
      }
      out += ']';
      return {};
    }
    case Value::value_t::object: {
      // The value's map already iterates in ascending byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, k);
        out += ':';
        if (auto r = write_canonical(e, out); !r) return r;
      }
      out += '}';
      return {};
    }
    default: append_compact(out, v); return {};
  }
}

std::expected<std::string, std::string> to_canonical_string(const Value& v) {
  std::string out;
  out.reserve(128);
  if (auto r = write_canonical(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace record
