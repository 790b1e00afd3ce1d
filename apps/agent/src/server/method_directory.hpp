#pragma once
// What the /rpc connection and session must know of a method before the router serves it. The
// router's method registry fills it in (dispatch/method_table.hpp); a server state without one
// knows no method: every call runs in order to its end, and the hello lists no method.
#include <span>
#include <string_view>

namespace server {

struct MethodTraits {
  // Dropped when its connection ends: it waits on someone outside the agent for as long as that
  // one likes. Every other call runs to its end (its reply then goes nowhere).
  bool ends_with_connection = false;
  // Served beside the connection's read loop: it waits for a person at the window.
  bool waits_for_person = false;
};

struct MethodDirectory {
  MethodTraits (*traits)(std::string_view method) = nullptr;
  // The methods the hello lists as capabilities, in the hello's order. Lives as long as the
  // process (the hello's text is made once for each list).
  std::span<const std::string_view> capabilities;

  MethodTraits of(std::string_view method) const {
    return traits != nullptr ? traits(method) : MethodTraits{};
  }
};

}  // namespace server
