#pragma once
// One stream type for plain and TLS connections alike. HTTP and WebSocket code over Beast, heavy
// to compile, is instantiated once for it; a connection's own stream (TCP, or TLS over TCP) sits
// behind it and is reached through virtual calls. Connect, and shake hands for TLS, on the
// concrete stream first; then hand it over.
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace base {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using CloseHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  // The connection's own stream.
  struct Inner {
    virtual ~Inner() = default;
    virtual executor_type executor() = 0;
    virtual boost::asio::ip::tcp::socket& tcp_socket() = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void close_now(boost::beast::role_type role, boost::beast::error_code& ec) = 0;
    virtual void close_later(boost::beast::role_type role, CloseHandler handler) = 0;
  };

  explicit AnyStream(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() { return inner_->executor(); }
  boost::asio::ip::tcp::socket& socket() { return inner_->tcp_socket(); }

  // A read may fill less than it is given: it fills the first buffer that has room.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, Inner* inner, boost::asio::mutable_buffer b) {
          inner->read_some(b, IoHandler(std::move(handler)));
        },
        token, inner_.get(), first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> all;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      all.emplace_back(*it);
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, Inner* inner, std::vector<boost::asio::const_buffer> b) {
          inner->write_some(std::move(b), IoHandler(std::move(handler)));
        },
        token, inner_.get(), std::move(all));
  }

  // A failed or timed-out WebSocket closes the connection outright.
  friend void beast_close_socket(AnyStream& s) {
    boost::beast::error_code ignored;
    s.inner_->tcp_socket().close(ignored);
  }

  // The WebSocket closing handshake's end: the inner stream's own teardown.
  friend void teardown(boost::beast::role_type role, AnyStream& s, boost::beast::error_code& ec) {
    s.inner_->close_now(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
    s.inner_->close_later(role, CloseHandler(std::forward<Handler>(handler)));
  }

 private:
  std::unique_ptr<Inner> inner_;
};

// The inner side for a stream type S (a TCP stream, or TLS over one), instantiated by the code
// that makes and opens such a stream.
template <class S>
struct InnerStream final : AnyStream::Inner {
  template <class... Args>
  explicit InnerStream(Args&&... args) : stream(std::forward<Args>(args)...) {}

  AnyStream::executor_type executor() override { return stream.get_executor(); }
  boost::asio::ip::tcp::socket& tcp_socket() override {
    return boost::beast::get_lowest_layer(stream).socket();
  }
  // The handlers complete on the stream's executor: the type-erased handler's own executor does
  // not offer what Beast's operations ask of one.
  void read_some(boost::asio::mutable_buffer buffer, AnyStream::IoHandler handler) override {
    stream.async_read_some(buffer, boost::asio::bind_executor(executor(), std::move(handler)));
  }
  void write_some(std::vector<boost::asio::const_buffer> buffers,
                  AnyStream::IoHandler handler) override {
    stream.async_write_some(buffers, boost::asio::bind_executor(executor(), std::move(handler)));
  }
  void close_now(boost::beast::role_type role, boost::beast::error_code& ec) override {
    using boost::beast::websocket::teardown;
    teardown(role, stream, ec);
  }
  void close_later(boost::beast::role_type role, AnyStream::CloseHandler handler) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream, boost::asio::bind_executor(executor(), std::move(handler)));
  }

  S stream;
};

}  // namespace base
