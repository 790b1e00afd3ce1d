#pragma once
// Files that callers name, read from a handler: on the blocking pool, never on an I/O thread,
// and an unreadable file answered as the caller's mistake, "invalid params: <path>: <reason>".
// Includes Asio: use it only in .cpp files that are coroutines anyway.
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "base/caller_files.hpp"
#include "server/rpc_error.hpp"

namespace dispatch {

// Runs `read` on the blocking pool; `read` opens the file through base::CallerFile (or a reader
// built on it), and its base::CallerFileError becomes the invalid-params answer. Other failures
// pass through as exceptions.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, server::RpcError>>
read_caller_file_on_pool(base::Runtime& runtime, F read) {
  using Outcome = std::expected<std::invoke_result_t<F&>, server::RpcError>;
  auto work = [read = std::move(read)]() mutable -> Outcome {
    try {
      return read();
    } catch (const base::CallerFileError& e) {
      return std::unexpected(server::RpcError::invalid_params(e.what()));
    }
  };
  Outcome outcome = co_await base::run_blocking(runtime, work);
  co_return outcome;
}

}  // namespace dispatch
