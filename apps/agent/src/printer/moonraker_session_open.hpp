#pragma once
// Opening a session's stream: resolve, connect, TLS handshake when the stream has TLS, WebSocket
// upgrade. Included only by the translation units that instantiate it, one per stream type.
#include "printer/moonraker_session_ws.hpp"

namespace printer::moonraker::session {

template <class WS>
asio::awaitable<std::string> open_stream(Task& task, WS& ws, const WsTarget& target,
                                         const AuthHeader& header) {
  tcp::resolver resolver(task.strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (rec) co_return rec.message();
  auto& lowest = beast::get_lowest_layer(ws);
  task.abort_open = [&lowest] {
    beast::error_code ignored;
    lowest.socket().close(ignored);
  };
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return cec.message();
  // Commands and subscribes are small frames: Nagle would hold them for the peer's delayed ack.
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return "TLS: cannot set server name";
    }
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return "TLS error: " + hec.message();
  }
  ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
    if (header) req.set(header->first, header->second);
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, target.host_header, target.target, kTuple);
  if (wec) {
    if (wec == websocket::error::upgrade_declined && response.result_int() != 0) {
      co_return "HTTP error: " + std::to_string(response.result_int()) + " " +
          std::string(response.reason());
    }
    co_return wec.message();
  }
  co_return std::string();
}
}  // namespace printer::moonraker::session
