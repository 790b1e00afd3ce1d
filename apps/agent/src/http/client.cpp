// libcurl's multi interface on the Asio io_context.
//
// One CURLM per Client, touched only on the client's strand: curl tells us which sockets to watch
// (CURLMOPT_SOCKETFUNCTION) and when to call it back (CURLMOPT_TIMERFUNCTION); we wait on those
// sockets with posix::stream_descriptor::async_wait and on one steady_timer, and hand readiness
// back through curl_multi_socket_action. A waiting transfer therefore holds no thread, and every
// curl callback (body pieces, readers, head) runs on an io thread inside the strand.
//
// The descriptors only watch curl's sockets: they are released, never closed, when curl drops a
// socket, and curl's own close goes through CLOSESOCKETFUNCTION so that a socket number reused by
// a new connection never meets a stale watcher.
#include "http/client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "http/client_internal.hpp"
#include "platform/child_process.hpp"

namespace http {

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Client::Impl::begin_pending() {
  std::lock_guard lock(registry().mutex);
  ++pending;
}

Client::Impl::Impl(asio::io_context& ctx)
    : io(ctx), strand(asio::make_strand(ctx)), timer(strand) {}

// The multi handle is made by the first transfer: a client that never sends needs no libcurl.
// On the strand; every transfer that gets here was set up, so the library is loaded.
bool Client::Impl::ensure_multi() {
  if (multi) return true;
  const auto before = platform::open_descriptors();
  multi = curl_api().multi_init();
  // The multi handle keeps a socket pair of its own (its wakeup), opened without close-on-exec
  // and out of reach of curl's options.
  platform::keep_opened_since_from_children(before);
  if (!multi) return false;
  curl_api().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_api().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_api().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_api().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return true;
}

Client::Impl::~Impl() {
  closing = true;
  if (!multi) return;
  for (auto& [id, t] : transfers) curl_api().multi_remove_handle(multi, t->easy);
  transfers.clear();
  curl_api().multi_cleanup(multi);  // closes cached connections through on_close_socket
  for (auto& [fd, s] : sockets) forget(*s);
  sockets.clear();
}

void Client::Impl::forget(Socket& s) {
  s.gone = true;
  if (s.d.is_open()) s.d.release();
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      self->forget(*it->second);
      self->sockets.erase(it);
    }
    return 0;
  }
  if (self->closing) return 0;
  auto& s = self->sockets[fd];
  if (!s) {
    try {
      s = std::make_shared<Socket>(self->strand, fd);
    } catch (const std::exception&) {
      self->sockets.erase(fd);
      return -1;
    }
  }
  s->want = what;
  self->arm(s, fd);
  return 0;
}

int Client::Impl::on_close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(clientp);
  if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
    self->forget(*it->second);
    self->sockets.erase(it);
  }
  return ::close(fd);
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (self->closing) return 0;
  if (timeout_ms < 0) {
    self->timer.cancel();
    return 0;
  }
  // Never act from inside curl's callback: even a zero time-out goes through the timer.
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer.async_wait([self = self->shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closing) return;
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Client::Impl::arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this(), s, fd](boost::system::error_code ec) {
                      s->reading = false;
                      if (ec || s->gone || self->closing || !(s->want & CURL_POLL_IN)) return;
                      self->act(fd, CURL_CSELECT_IN);
                      if (!s->gone) self->arm(s, fd);
                    });
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this(), s, fd](boost::system::error_code ec) {
                      s->writing = false;
                      if (ec || s->gone || self->closing || !(s->want & CURL_POLL_OUT)) return;
                      self->act(fd, CURL_CSELECT_OUT);
                      if (!s->gone) self->arm(s, fd);
                    });
  }
}

void Client::Impl::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_api().multi_socket_action(multi, fd, events, &running);
  drain();
}

void Client::Impl::drain() {
  int left = 0;
  while (CURLMsg* msg = curl_api().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_api().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    const CURLcode code = msg->data.result;
    auto* raw = static_cast<Transfer*>(priv);
    auto it = transfers.find(raw->id);
    if (it == transfers.end()) continue;
    auto t = std::move(it->second);
    transfers.erase(it);
    curl_api().multi_remove_handle(multi, t->easy);
    complete(t, outcome(*t, code));
  }
}

Result Client::Impl::outcome(Transfer& t, CURLcode code) {
  if (t.failure) return std::unexpected(*t.failure);
  if (code != CURLE_OK) {
    Error error = map_curl_error(code, t.error_buffer);
    long os_error = 0;
    if (curl_api().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK) {
      error.os_error = static_cast<int>(os_error);
    }
    return std::unexpected(std::move(error));
  }
  if (!t.head_delivered && !t.deliver_head()) return std::unexpected(*t.failure);
  Response response;
  long status = 0;
  curl_api().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = t.head.status != 0 ? t.head.status : static_cast<int>(status);
  response.headers = std::move(t.head.headers);
  response.body = std::move(t.body);
  char* effective = nullptr;
  curl_api().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.effective_url = effective ? effective : t.request.url;
  return response;
}

void Client::Impl::complete(const std::shared_ptr<Transfer>& t, Result result) {
  if (!t->handler) return;
  // The cancellation handler stays in the caller's slot, as Asio's own operations leave theirs:
  // by now the slot may belong to a finished frame, and a late call finds no transfer anyway.
  asio::any_completion_handler<void(Result)> handler(std::move(*t->handler));
  t->handler.reset();
  auto ex = std::move(t->work);
  asio::post(ex, [handler = std::move(handler), result = std::move(result),
                  done = Pending(shared_from_this())]() mutable {
    std::move(handler)(std::move(result));
  });
}

void Client::Impl::start(std::shared_ptr<Transfer> t) {
  if (closing) {
    complete(t, std::unexpected(Error{ErrorKind::Aborted, "the HTTP client was closed"}));
    return;
  }
  if (t->cancelled) {
    complete(t, std::unexpected(Error{ErrorKind::Aborted, "the request was cancelled"}));
    return;
  }
  if (!ensure_multi()) {
    complete(t, std::unexpected(Error{ErrorKind::Other, "could not create the HTTP client"}));
    return;
  }
  for (auto& source : t->sources) {
    source->resume = [weak = weak_from_this(), id = t->id] {
      if (auto self = weak.lock()) asio::post(self->strand, [self, id] { self->resume(id); });
    };
  }
  curl_api().easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
  curl_api().easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
  transfers.emplace(t->id, t);
  if (CURLMcode c = curl_api().multi_add_handle(multi, t->easy); c != CURLM_OK) {
    transfers.erase(t->id);
    complete(t, std::unexpected(Error{ErrorKind::Other, curl_api().multi_strerror(c)}));
  }
}

// Unpausing makes curl ask for a new time-out of zero, so the transfer goes on from the timer,
// outside this call.
void Client::Impl::resume(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end() || !it->second->paused) return;
  auto t = it->second;
  t->paused = false;
  if (CURLcode c = curl_api().easy_pause(t->easy, CURLPAUSE_CONT); c != CURLE_OK) {
    t->fail(ErrorKind::Other,
            fmt::format("resuming the transfer failed: {}", curl_api().easy_strerror(c)));
    transfers.erase(it);
    curl_api().multi_remove_handle(multi, t->easy);
    complete(t, std::unexpected(*t->failure));
  }
  drain();
}

void Client::Impl::cancel(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  auto t = std::move(it->second);
  transfers.erase(it);
  curl_api().multi_remove_handle(multi, t->easy);
  complete(t, std::unexpected(Error{ErrorKind::Aborted, "the request was cancelled"}));
  drain();
}

void Client::Impl::shut_down() {
  closing = true;
  timer.cancel();
  auto all = std::move(transfers);
  transfers.clear();
  for (auto& [id, t] : all) {
    curl_api().multi_remove_handle(multi, t->easy);
    complete(t, std::unexpected(Error{ErrorKind::Aborted, "the HTTP client was closed"}));
  }
  for (auto& [fd, s] : sockets) forget(*s);
  sockets.clear();
}

// Hands a prepared transfer to the client's strand and ties it to the awaiting handler: its
// executor (kept busy while the request runs) and its cancellation slot.
struct Client::Impl::Initiate {
  std::shared_ptr<Impl> impl;
  std::shared_ptr<Transfer> t;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, impl->io.get_executor());
    t->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::forward<Handler>(handler));
    impl->begin_pending();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), transfer = std::weak_ptr<Transfer>(t),
                   id = t->id](asio::cancellation_type) {
        if (auto pending = transfer.lock()) pending->cancelled = true;
        if (auto self = weak.lock()) {
          asio::post(self->strand, [self, id] { self->cancel(id); });
        }
      });
    }
    asio::post(impl->strand, [impl = impl, t = t] { impl->start(t); });
  }
};

Client::~Client() {
  asio::post(impl_->strand, [impl = impl_] { impl->shut_down(); });
}

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  if (auto bad = check_request(request)) co_return std::unexpected(std::move(*bad));
  auto t = std::make_shared<Transfer>();
  t->id = impl_->next_id.fetch_add(1);
  t->request = std::move(request);
  t->no_proxy = impl_->no_proxy;
  // Read per call so that a test (or the user) pointing SSL_CERT_FILE at a CA is honoured; libcurl
  // itself only knows its built-in system bundle.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) t->ca_file = ca;
  if (auto bad = setup(*t)) co_return std::unexpected(std::move(*bad));

  // GCC 12 destroys temporaries of a co_await expression twice when a lambda captures them: the
  // initiation is a named object and the awaited operation a local.
  Impl::Initiate initiate{impl_, std::move(t)};
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiate, asio::use_awaitable);
  Result result = co_await std::move(operation);
  co_return result;
}

}  // namespace http
