#pragma once
// How a family answers a call from its table (method.hpp): the row of the method's name gets the
// call's arguments; a name with no row is not found (-32601). For the families whose not-found
// answer is the plain one; a family with a text of its own looks its row up itself.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch {

template <class Handler, std::size_t N, class... Args>
server::DispatchResult serve(const std::array<Method<Handler>, N>& table, const std::string& method,
                             Args&&... args) {
  if (const auto* row = find_method(table, method)) {
    return row->handler(std::forward<Args>(args)...);
  }
  return std::unexpected(server::RpcError::method_not_found(method));
}

// The same for awaitable handlers. The arguments are taken by value into the call's frame, so
// the caller may return the awaitable at once.
template <class Handler, std::size_t N, class... Args>
boost::asio::awaitable<server::DispatchResult> serve_async(
    const std::array<Method<Handler>, N>& table, std::string method, Args... args) {
  const auto* row = find_method(table, method);
  if (row == nullptr) {
    co_return std::unexpected(server::RpcError::method_not_found(std::move(method)));
  }
  server::DispatchResult result = co_await row->handler(std::move(args)...);
  co_return result;
}

}  // namespace dispatch
