#include "core/window_requests.hpp"

#include <exception>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/ulid.hpp"

namespace window_requests {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<std::optional<json>> WindowRequests::ask(
    std::function<core::WindowEvent(const std::string& request_id)> make_event,
    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string request_id = base::new_ulid();
  auto [tx, rx] = base::async::OneShot<json>::make(ex);
  auto sender = std::make_shared<base::async::OneShot<json>::Sender>(std::move(tx));
  {
    std::lock_guard lock(mutex_);
    // An older entry under the same id is replaced and its sender dropped.
    pending_[request_id] = [sender](json value) { return sender->send(std::move(value)); };
  }
  send(make_event(request_id));

  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  std::optional<json> got;
  std::exception_ptr dropped;
  try {
    auto raced = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) got = std::get<0>(std::move(raced));
  } catch (...) {
    // The asking call was dropped (its caller went away): the request is withdrawn below, so
    // the window cannot answer a question nobody waits for.
    dropped = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    pending_.erase(request_id);
  }
  if (dropped) {
    send(core::WindowEvent{core::window_event::Closed{request_id}});
    std::rethrow_exception(dropped);
  }
  // An answer sent just as the time ran out is still the window's answer.
  if (!got) got = rx.try_take();
  if (!got) send(core::WindowEvent{core::window_event::Closed{request_id}});
  co_return got;
}

bool WindowRequests::answer(const std::string& request_id, json value) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  auto take = std::move(it->second);
  pending_.erase(it);
  return take(std::move(value));
}

}  // namespace window_requests
