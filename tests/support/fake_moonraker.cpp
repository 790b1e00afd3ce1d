// The fake Moonraker's public side: start-up, scripting and read-back. Connections are served in
// fake_moonraker_plain.cpp and fake_moonraker_tls.cpp; answers are picked in
// fake_moonraker_replies.cpp.
#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "support/fake_moonraker_impl.hpp"

namespace support {

namespace asio = boost::asio;
using fake_moonraker::kTuple;
using fake_moonraker::tcp;
using nlohmann::json;

// Runs a server on one background thread while test threads script it and read it back through the
// shared Impl, whose mutex guards the scripts, the records and the socket list. The constructor
// starts the listener before it returns, and the loop gives each accepted connection its own
// coroutine. Scripting calls only store what the connection side looks up later, so they act on
// messages that come after them. Records wake wait_until through the change counter. The
// destructor closes, stops and joins in that order, then drops the coroutines still pending.
void FakeMoonraker::Impl::start() {
  if (!options.cert_pem.empty() && !options.key_pem.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(options.cert_pem));
    tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options.host), options.port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // With options.port 0 the system picks the port at bind, so the real number has to be read back
  // from the acceptor.
  port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once on a context that has no work.
  base::spawn(asio::make_strand(io), accept_loop(shared_from_this()), asio::detached);
  thread = std::thread([this] { io.run(); });
}

// The by-value `self` lives in the coroutine frame and keeps Impl alive across each wait. An
// accept error, including the one caused by closing the acceptor, ends the loop.
asio::awaitable<void> FakeMoonraker::Impl::accept_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Read without the mutex: tls is set before the thread starts and is not changed afterwards.
    if (self->tls) {
      base::spawn(asio::make_strand(self->io), fake_moonraker::serve_tls(self, std::move(socket)),
                  asio::detached);
    } else {
      base::spawn(asio::make_strand(self->io), fake_moonraker::serve_plain(self, std::move(socket)),
                  asio::detached);
    }
  }
}

FakeMoonraker::FakeMoonraker() : FakeMoonraker(Options{}) {}

// Impl must already be owned by a shared_ptr when start() runs, since shared_from_this() throws
// otherwise; that is why start() is not called from a constructor of Impl.
FakeMoonraker::FakeMoonraker(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}

FakeMoonraker::~FakeMoonraker() {
  // Posted so that the acceptor is closed on the thread that uses it, as Asio objects are not safe
  // for concurrent use.
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  close_sockets();
  // Give closes a moment, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  impl_->io.stop();
  // The join comes before the pending work is dropped, so no handler can be running while its
  // coroutine is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  // The connections' coroutines still waiting on the context each hold the state that owns the
  // context: dropped here, or the state and they keep each other alive for good.
  base::abandon_pending(impl_->io);
}

std::uint16_t FakeMoonraker::port() const { return impl_->port; }
std::string FakeMoonraker::address() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
}

void FakeMoonraker::route(const std::string& method, const std::string& target, FakeRoute answer) {
  std::lock_guard lock(impl_->mutex);
  // The key is the exact text, such as "GET /a?b=1"; setting the same key again replaces the
  // earlier answer.
  impl_->routes[method + " " + target] = std::move(answer);
}
void FakeMoonraker::refuse_upgrade(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}
void FakeMoonraker::subscribe_replies(std::vector<json> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces replies still waiting from an earlier call, unlike command_scripts, which appends.
  impl_->subscribe_replies.assign(replies.begin(), replies.end());
}

void FakeMoonraker::subscribe_status(std::optional<json> status) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribe_status = std::move(status);
}
void FakeMoonraker::command_reply(const std::string& method, std::optional<json> reply) {
  std::lock_guard lock(impl_->mutex);
  // A stored nullopt differs from no entry: the first silences the method, the second leaves it
  // answered with "ok".
  impl_->command_replies[method] = std::move(reply);
}
void FakeMoonraker::command_delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_delays[method] = delay;
}
void FakeMoonraker::on_command(const std::string& method, std::function<void(const json&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_hooks[method] = std::move(hook);
}
void FakeMoonraker::on_request(const std::string& method, const std::string& target,
                               std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->request_hooks[method + " " + target] = std::move(hook);
}
void FakeMoonraker::command_scripts(const std::string& method,
                                    std::vector<std::vector<FakeScriptStep>> scripts) {
  std::lock_guard lock(impl_->mutex);
  auto& queued = impl_->command_scripts[method];
  for (auto& script : scripts) queued.push_back(std::move(script));
}
void FakeMoonraker::throttle_uploads(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_rate = bytes_per_second;
}
void FakeMoonraker::hold_next_upload(std::function<bool()> on_first_bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_upload = std::move(on_first_bytes);
}
void FakeMoonraker::push_status(const json& status) {
  push(json{{"jsonrpc", "2.0"},
            {"method", "notify_status_update"},
            {"params", json::array({status, 1.0})}});
}
void FakeMoonraker::withhold_pongs(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold = on;
}

void FakeMoonraker::push(const json& message) {
  std::lock_guard lock(impl_->mutex);
  // The mutex is not recursive and is held during each send, so a handle's send must not lock it
  // on the calling thread. The same goes for close below.
  for (auto& s : impl_->sockets) s->send(message.dump());
}
void FakeMoonraker::close_sockets() {
  std::lock_guard lock(impl_->mutex);
  for (auto& s : impl_->sockets) s->close();
}

std::vector<json> FakeMoonraker::ws_messages() const {
  std::lock_guard lock(impl_->mutex);
  // The copy is made under the lock, so the caller can walk it while new messages are recorded.
  return impl_->ws_messages;
}
std::vector<FakeHttpRequest> FakeMoonraker::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_requests;
}
std::vector<std::map<std::string, std::string>> FakeMoonraker::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}
int FakeMoonraker::open_sockets() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->sockets.size());
}
int FakeMoonraker::subscribe_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(
      std::count_if(impl_->ws_messages.begin(), impl_->ws_messages.end(), [](const json& m) {
        // The object test has to come first, because value() throws on any other JSON type.
        return m.is_object() && m.value("method", "") == "printer.objects.subscribe";
      }));
}

// The predicate runs on the caller's thread with the mutex released, since the read-back methods
// it calls lock the mutex themselves. It is looked at least once, even with a zero time-out.
bool FakeMoonraker::wait_until(const std::function<bool(const FakeMoonraker&)>& pred,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // The count is read before the look: a change during the look ends the wait at once.
    const std::uint64_t seen = impl_->changes;
    lock.unlock();
    if (pred(*this)) return true;
    lock.lock();
    // If `seen` was 4 and a message made the counter 5 during the look, the condition already
    // holds and the loop looks again without sleeping. The loop breaks only when the deadline
    // passes with the counter unchanged.
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->changes != seen; })) break;
  }
  lock.unlock();
  return pred(*this);
}

}  // namespace support
