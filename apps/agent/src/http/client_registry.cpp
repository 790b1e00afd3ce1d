// The process's registry of clients, so that shutdown can end every transfer in flight.
#include <boost/asio/post.hpp>

#include "http/client_internal.hpp"

namespace http {

Registry& registry() {
  static Registry instance;
  return instance;
}

Client::Client(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.clients, [](const auto& c) { return c.expired(); });
  r.clients.push_back(impl_);
}

bool close_all(asio::io_context& io, std::chrono::milliseconds limit) {
  auto& r = registry();
  std::vector<std::shared_ptr<Client::Impl>> live;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& weak : r.clients) {
      auto impl = weak.lock();
      if (impl && &impl->io == &io) live.push_back(impl);
    }
  }
  for (const auto& impl : live) asio::post(impl->strand, [impl] { impl->shut_down(); });
  std::unique_lock lock(r.mutex);
  return r.settled.wait_for(lock, limit, [&] {
    for (const auto& impl : live) {
      if (impl->pending > 0) return false;
    }
    return true;
  });
}

}  // namespace http
