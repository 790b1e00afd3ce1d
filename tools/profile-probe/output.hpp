#pragma once
// What every profile-probe operation prints: compact sorted JSON on standard output, or
// {"error":{"code":..,"message":..}} and exit status 1.
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>
#include <utility>

#include "profile/error.hpp"
#include "record/json.hpp"
#include "record/value.hpp"

namespace probe {

[[noreturn]] inline void fail(int code, const std::string& message) {
  record::Value v = record::Value::object();
  v["error"] = record::Value::object();
  v["error"]["code"] = code;
  v["error"]["message"] = message;
  std::cout << record::to_compact(v) << "\n";
  std::exit(1);
}
[[noreturn]] inline void fail(const profile::ProfileError& e) { fail(e.rpc_code(), e.text()); }

template <class T>
T need(std::expected<T, profile::ProfileError> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}
inline void need(std::expected<void, profile::ProfileError> r) {
  if (!r) fail(r.error());
}
inline void print(const record::Value& v) { std::cout << record::to_compact(v) << "\n"; }

// The member of an argument object, absent when missing or null.
inline const record::Value* member(const record::Value& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace probe
