#pragma once
// One member of a method's params, read by its kind but kept apart from the others: whether the
// params had it, whether it was null, and its value or the reader's error.
//
// A record made of members never fails to read, so its handler checks them in its own order and
// answers each failure with its own fixed text, as a method whose texts are fixed must. Declare
// each with record::defaulted, so that an absent key leaves the member not present:
//
//   struct RevertParams {
//     requests::Member<std::string> event_id;
//     requests::Member<record::Value> expect_current;
//     static const record::Shape& record_shape();
//   };
//   ...  field("event_id", &R::event_id, record::defaulted),
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "record/record.hpp"

namespace requests {

template <class T>
struct Member {
  bool present = false;  // the key was there, null or not
  bool null = false;     // it was there as null
  std::expected<T, record::Error> read = std::unexpected(record::Error{});
  record::Value refused;  // the value as given, when it did not read as the kind

  // There and not null.
  bool given() const { return present && !null; }
  // The value when it read as the kind; none when absent or unreadable.
  const T* get() const { return read ? &*read : nullptr; }
  std::optional<T> value() const { return read ? std::optional<T>(*read) : std::nullopt; }
  // The read, taking an absent member as null.
  std::expected<T, record::Error> read_or_null() const {
    return present ? read : record::from_value<T>(record::Value());
  }

  static constexpr std::string_view record_untagged_name = "Member";
  static bool record_from_value(const record::Value& v, Member& out) {
    out.present = true;
    out.null = v.is_null();
    out.read = record::from_value<T>(v);
    if (!out.read) out.refused = v;
    return true;
  }
  static record::Value record_to_value(const Member& in) {
    return in.read ? record::to_value(*in.read) : record::Value();
  }
};

}  // namespace requests
