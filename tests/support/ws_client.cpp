/*
 * Wraps Beast's WebSocket stream in blocking calls, with the socket, buffer and event loop held in
 * one Impl. Sends write directly, while recv starts an asynchronous read and runs the loop itself,
 * so a handler posted by interrupt runs inside a recv. Text traffic and the opening path are also
 * recorded through corpus under the client's stream number.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/call_corpus.hpp"

namespace support {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Splits milliseconds into the seconds and microseconds that setsockopt takes: 1500 ms becomes
// tv_sec 1 and tv_usec 500000.
void set_timeouts(tcp::socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// io is declared before ws, which is built on it and must be destroyed first.
struct WsClient::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout{};
  int stream = corpus::next_stream();
};

WsClient::WsClient(std::uint16_t port, std::string path, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->ws.next_layer().connect(endpoint);
    set_timeouts(impl_->ws.next_layer(), timeout);
    // Messages of up to 256 MiB are accepted; Beast's own default limit would fail the read of a
    // larger reply.
    impl_->ws.read_message_max(256u * 1024 * 1024);
    impl_->ws.handshake(fmt::format("127.0.0.1:{}", port), path);
    corpus::record("open", impl_->stream, path);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("websocket connect to port {}: {}", port, e.what()));
  }
}

// Drops the TCP connection without a closing handshake; errors are swallowed so that the
// destructor does not throw.
WsClient::~WsClient() {
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

void WsClient::send(std::string_view text) {
  corpus::record("send", impl_->stream, text);
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()));
}

// Binary frames are not recorded in the corpus. The mode sticks to the stream, hence the switch
// back to text.
void WsClient::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes.data(), bytes.size()));
  impl_->ws.text(true);
}

// The read runs on the client's own context for at most the time-out: a blocking read would wait
// for ever, since Asio goes back to waiting when the socket's receive time-out expires.
std::optional<std::string> WsClient::recv() {
  // async_read appends to the buffer, so the previous message must go first.
  impl_->buffer.clear();
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // A context that has run out of work stays stopped, and without restart run_for would return at
  // once.
  impl_->io.restart();
  impl_->io.run_for(impl_->timeout);
  if (!done) {
    // Nothing came in time: the stream is given up, and the read ends as aborted.
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    impl_->io.restart();
    // The handler refers to done and ec on this stack frame, so the aborted read must finish
    // before returning.
    impl_->io.run();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  if (impl_->ws.got_text()) corpus::record("recv", impl_->stream, text);
  return text;
}

nlohmann::json WsClient::call(const nlohmann::json& request) {
  send(request.dump());
  // Notifications the agent already held for this connection (the bundle sync's state right
  // after hello, say) may come before the reply; a reply always carries an id.
  for (;;) {
    auto reply = recv();
    if (!reply) throw std::runtime_error("no reply to " + request.dump());
    auto message = nlohmann::json::parse(*reply);
    // Ids are not compared, so replies to earlier sends must have been read before. A request
    // without an id takes the first message, whatever it is.
    if (!request.contains("id") || message.contains("id")) return message;
  }
}

void WsClient::close() {
  beast::error_code ignored;
  impl_->ws.close(beast::websocket::close_code::normal, ignored);
}

void WsClient::interrupt() {
  // Posting makes the close run on the thread inside recv, as the stream must not be used from two
  // threads at once; the pending read then fails and recv returns nothing.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->ws.next_layer().close(ignored);
  });
}

int http_status(std::uint16_t port, std::string_view method, std::string_view target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  set_timeouts(socket, std::chrono::seconds(10));
  beast::http::request<beast::http::empty_body> req{
      beast::http::string_to_verb(std::string(method)), std::string(target), 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(socket, buffer, res);
  return static_cast<int>(res.result_int());
}

}  // namespace support
