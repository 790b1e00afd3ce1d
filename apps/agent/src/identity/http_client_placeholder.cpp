// Stand-in for the shared HTTP client until its implementation is merged: plain http over
// Beast (enough for loopback peers), https refused. Removed on merge.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/client.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Client::Impl {
  asio::io_context& io;
};

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(h.name[i])) !=
          std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
        break;
      }
    }
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

Client::Client(asio::io_context& io) : impl_(std::make_shared<Impl>(Impl{io})) {}
Client::~Client() = default;

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  const std::string prefix = "http://";
  if (!request.url.starts_with(prefix)) {
    co_return std::unexpected(Error{ErrorKind::InvalidRequest, "unsupported URL: " + request.url});
  }
  std::string rest = request.url.substr(prefix.size());
  const auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target.starts_with("?")) target = "/" + target;
  std::string host = authority, port = "80";
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error{ErrorKind::Connect, ec.message()});
  beast::tcp_stream stream(ex);
  if (request.timeout.count() > 0) stream.expires_after(request.timeout);
  co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(
        Error{ec == beast::error::timeout ? ErrorKind::Timeout : ErrorKind::Connect, ec.message()});
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, authority);
  for (auto& h : request.headers) req.set(h.name, h.value);
  req.body() = request.body;
  req.prepare_payload();
  if (request.timeout.count() == 0) stream.expires_never();
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        Error{ec == beast::error::timeout ? ErrorKind::Timeout : ErrorKind::Connect, ec.message()});
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(stream, buf, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        Error{ec == beast::error::timeout ? ErrorKind::Timeout : ErrorKind::Other, ec.message()});
  Response response;
  response.status = static_cast<int>(parser.get().result_int());
  for (auto& f : parser.get())
    response.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  response.effective_url = request.url;
  if (request.on_head && !request.on_head(response)) {
    co_return std::unexpected(Error{ErrorKind::Aborted, "aborted"});
  }
  while (!parser.is_done()) {
    char tmp[16384];
    parser.get().body().data = tmp;
    parser.get().body().size = sizeof tmp;
    co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec)
      co_return std::unexpected(
          Error{ec == beast::error::timeout ? ErrorKind::Timeout : ErrorKind::Other, ec.message()});
    const std::size_t n = sizeof tmp - parser.get().body().size;
    if (n == 0) continue;
    if (request.on_body) {
      if (!request.on_body(std::string_view(tmp, n))) {
        co_return std::unexpected(Error{ErrorKind::Aborted, "aborted"});
      }
    } else {
      response.body.append(tmp, n);
    }
  }
  co_return response;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "<unknown status code>";
  }
}
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}
bool bearer_allowed(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1");
}

}  // namespace http
