// The session over a TLS WebSocket; its opening is in moonraker_session_tls_open.cpp.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "printer/moonraker_session_tls.hpp"

namespace printer::moonraker::session {
namespace {

ssl::context make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  // The system store, or the CA file named by SSL_CERT_FILE.
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}
}  // namespace

asio::awaitable<bool> run_tls_session(std::shared_ptr<Task> task, WsTarget target,
                                      AuthHeader header, std::optional<std::string> api_key) {
  auto ctx = std::make_unique<ssl::context>(make_tls_context());
  auto* raw = ctx.get();
  auto session = std::make_shared<Session<TlsWs>>(task, std::move(ctx), task->strand, *raw);
  bool again = co_await run_with(session, target, std::move(header), std::move(api_key));
  co_return again;
}

}  // namespace printer::moonraker::session
