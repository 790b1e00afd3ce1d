// Opening a session's stream: resolve, TCP connect and, for wss, the TLS handshake. Apart from
// the WebSocket session so that only this unit instantiates the TLS stream.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/child_process.hpp"
#include "printer/moonraker_session_stream.hpp"

namespace printer::moonraker::session {
namespace {

namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::unique_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The system store, or the CA file named by SSL_CERT_FILE.
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<std::string> connect_tcp(Task& task, beast::tcp_stream& lowest,
                                         const WsTarget& target) {
  tcp::resolver resolver(task.strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (rec) co_return rec.message();
  task.abort_open = [&lowest] {
    beast::error_code ignored;
    lowest.socket().close(ignored);
  };
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return cec.message();
  platform::keep_from_children(lowest.socket().native_handle());
  // Commands and subscribes are small frames: Nagle would hold them for the peer's delayed ack.
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::string();
}
}  // namespace

asio::awaitable<std::string> connect_stream(Task& task, const WsTarget& target,
                                            SessionStream& out) {
  if (!target.tls) {
    auto plain = std::make_unique<base::InnerStream<beast::tcp_stream>>(task.strand);
    auto& lowest = plain->stream;
    out.stream = std::move(plain);
    std::string failure = co_await connect_tcp(task, lowest, target);
    co_return failure;
  }
  out.tls = make_tls_context();
  auto secure = std::make_unique<base::InnerStream<TlsStream>>(task.strand, *out.tls);
  auto& tls = secure->stream;
  out.stream = std::move(secure);
  std::string failure = co_await connect_tcp(task, tls.next_layer(), target);
  if (!failure.empty()) co_return failure;
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return "TLS: cannot set server name";
  }
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return "TLS error: " + hec.message();
  co_return std::string();
}

}  // namespace printer::moonraker::session
