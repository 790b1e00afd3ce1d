#pragma once
// How a method family declares its methods: a table of {name, flags, handler}, one row per
// method, in the family's own file. The registry (method_table.hpp) gathers every family's rows;
// the router, the RPC session and the connection learn what they must know of a method from
// them, so a name is written once, in its family's table, and compared nowhere else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dispatch {

using MethodFlags = std::uint8_t;

// Refused with -32004 while a bundle operation holds the apply lock (the eleven methods that
// change profiles). Other writes of presets are not refused: the preset store holds them off
// while an apply or rollback rewrites the profile root, and they go on once it has reloaded.
inline constexpr MethodFlags kProfileChanging = 1u << 0;
// Waits on someone outside the agent for as long as that one likes (a person at the window, the
// AI service's stream): dropped when its connection ends. Every other call runs to its end.
inline constexpr MethodFlags kEndsWithConnection = 1u << 1;
// Waits for a person at the window (for minutes): served beside the connection's read loop, so
// that the same connection's other calls, the window's answer among them, are not held back.
inline constexpr MethodFlags kWaitsForPerson = 1u << 2;
// Reads and writes files and the database in the call: run on the blocking pool.
inline constexpr MethodFlags kBlockingPool = 1u << 3;

// What the rest of the agent knows of a method.
struct MethodInfo {
  std::string_view name;  // compared byte for byte
  MethodFlags flags = 0;
  // Its place in the hello's list of capabilities (1 first); 0 when the hello does not list it.
  std::uint8_t capability = 0;
};

// One row of a family's table. Handler is the family's own handler type.
template <class Handler>
struct Method {
  MethodInfo info;
  Handler handler;
};

// The row of `method` in a family's table, or null.
template <class Handler, std::size_t N>
constexpr const Method<Handler>* find_method(const std::array<Method<Handler>, N>& table,
                                             std::string_view method) {
  for (const auto& row : table) {
    if (row.info.name == method) return &row;
  }
  return nullptr;
}

// The rows of a family's table without their handlers, as the family hands them to the registry.
template <class Handler, std::size_t N>
constexpr std::array<MethodInfo, N> method_infos(const std::array<Method<Handler>, N>& table) {
  std::array<MethodInfo, N> infos{};
  for (std::size_t i = 0; i < N; ++i) infos[i] = table[i].info;
  return infos;
}

}  // namespace dispatch
