// The browser's leg of the cloud fixture (Beast kept out of the test files).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cloud_fixture.hpp"

namespace cloud_test {

// The browser following a redirect to the agent's loopback listener.
Page browse(const std::string& url, const std::string& accept_language) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return {};
  const auto slash = url.find('/', prefix.size());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.substr(slash), 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!accept_language.empty()) req.set(bhttp::field::accept_language, accept_language);
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

}  // namespace cloud_test
