#pragma once
// Adding a method is one row, {{name, flags}, handler}, in its family's table in the family's file.
// Adding a family is its table (a MethodTable in a folder of its own under dispatch/), its CMake
// module (apps/agent/CMakeLists.txt) and its entry in the registry's list (method_table.cpp).
// Every handler takes the call (const Call&); the registry gathers the tables, and the router,
// the RPC session and the connection learn from a method's row all they know of it.
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch {

using MethodFlags = std::uint8_t;

// Refused with -32004 while a bundle operation holds the apply lock (the methods that change
// profiles). Other writes of presets are not refused: the preset store holds them off while an
// apply or rollback rewrites the profile root, and they go on once it has reloaded.
inline constexpr MethodFlags kProfileChanging = 1u << 0;
// Waits on someone outside the agent for as long as that one likes (a person at the window, the
// AI service's stream): dropped when its connection ends. Every other call runs to its end.
inline constexpr MethodFlags kEndsWithConnection = 1u << 1;
// Waits for a person at the window (for minutes): served beside the connection's read loop, so
// that the same connection's other calls, the window's answer among them, are not held back.
inline constexpr MethodFlags kWaitsForPerson = 1u << 2;

// One call as the router hands it to a handler: alive until the handler has answered.
struct Call {
  std::shared_ptr<core::AgentState> state;
  server::CallContext context;
  std::string method;     // compared byte for byte
  nlohmann::json params;  // null when the request had none
};

// What a row runs: a handler that answers at once, or one the router awaits on the call's strand.
// Either is taken as it is written where its row is declared. The first stays a plain function so
// that the router can run it on the blocking pool itself (a coroutine spawned there could be
// cancelled between its steps, base/blocking.hpp).
class Handler {
 public:
  using Direct = server::DispatchResult (*)(const Call&);
  using Awaited = boost::asio::awaitable<server::DispatchResult> (*)(const Call&);

  constexpr Handler() = default;
  template <class F>
    requires std::convertible_to<F, Direct> || std::convertible_to<F, Awaited>
  constexpr Handler(F f) {
    if constexpr (std::convertible_to<F, Direct>) {
      direct_ = f;
    } else {
      awaited_ = f;
    }
  }

  constexpr Direct direct() const { return direct_; }
  constexpr Awaited awaited() const { return awaited_; }
  constexpr explicit operator bool() const { return direct_ != nullptr || awaited_ != nullptr; }

 private:
  Direct direct_ = nullptr;
  Awaited awaited_ = nullptr;
};

// What the rest of the agent knows of a method.
struct MethodInfo {
  std::string_view name;  // compared byte for byte
  MethodFlags flags = 0;
};

// One row of a family's table.
struct Method {
  MethodInfo info;
  Handler handler;
};

// The names of a namespace a family answers itself beyond its rows: those that start with
// `prefix` and end with `suffix`.
struct Namespace {
  std::string_view prefix;
  std::string_view suffix;
};

// A family's methods, as it hands them to the registry.
struct MethodTable {
  std::span<const Method> methods;
  // Reads and writes files and the database in the call: every handler of the family answers at
  // once, and the router runs it on the blocking pool.
  bool blocking = false;
  // The namespaces whose other names `fallback` answers (its own "unknown method" among them).
  std::span<const Namespace> namespaces = {};
  Handler fallback = {};
};

// The fallback of a namespace whose other names are not found (-32601, with the name as
// received).
inline server::DispatchResult method_not_found(const Call& call) {
  return std::unexpected(server::RpcError::method_not_found(call.method));
}

}  // namespace dispatch
