#include "dispatch/router.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "core/db.hpp"
#include "profile/bundle/lock.hpp"

namespace dispatch {
namespace {

using server::DispatchResult;
using server::RpcError;

// The apply lock is read over the preset store's connection.
std::expected<void, profile::bundle::BundleError> check_apply_lock(core::AgentState& state) {
  return profile::bundle::lock::apply_lock_holder(*state.preset_db);
}

// The call is this frame's: alive while its handler runs, here or on the blocking pool.
boost::asio::awaitable<DispatchResult> route_call(Call call) {
  const Route found = find_route(call.method);
  if (found.table == nullptr) {
    co_return std::unexpected(RpcError::method_not_found(std::move(call.method)));
  }
  if ((found.flags & kProfileChanging) != 0) {
    if (auto free = check_apply_lock(*call.state); !free) {
      co_return std::unexpected(RpcError::custom(free.error().rpc_code(), free.error().text()));
    }
  }
  if (found.table->blocking) {
    // Files and the database: on the blocking pool. The work holds the call, so that it runs to
    // its end even when this caller is gone.
    base::Runtime& runtime = *call.state->runtime;
    auto work = [handler = found.handler.direct(), call = std::move(call)] {
      return handler(call);
    };
    DispatchResult result = co_await base::run_blocking(runtime, work);
    co_return result;
  }
  if (const auto direct = found.handler.direct()) co_return direct(call);
  DispatchResult awaited = co_await found.handler.awaited()(call);
  co_return awaited;
}

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                server::CallContext context, std::string method,
                                                nlohmann::json params) {
  // A named call: GCC 12 destroys a temporary inside a co_await expression twice.
  Call call{std::move(state), context, std::move(method), std::move(params)};
  DispatchResult result = co_await route_call(std::move(call));
  co_return result;
}

}  // namespace dispatch
