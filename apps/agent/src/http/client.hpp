#pragma once
// The agent's one HTTP client: libcurl's multi interface driven from the Asio io_context, so a
// request that waits holds no thread. Printers, the cloud and identity clients, the bundle server
// and the uploaders all go through it.
//
// Policy, the same for every caller:
// - only http and https URLs; anything else fails with InvalidRequest before a socket opens;
// - no redirect is followed unless the request asks for it (max_redirects > 0);
// - certificates are checked against the system store, or the CA file named by SSL_CERT_FILE;
// - a header value holding a byte outside tab, 0x20-0x7E and 0x80-0xFF fails with InvalidRequest
//   before anything is sent; header values are never logged;
// - time-outs are per call; none is set unless the request sets one;
// - a request marked `direct` never goes through a proxy, whatever the environment says; for the
//   others, loopback, link-local and private addresses and .local names go direct, and the
//   http_proxy / https_proxy / ALL_PROXY / no_proxy variables apply to everything else;
// - no "Expect: 100-continue" unless the caller sends an Expect header, and no made-up
//   Content-Type for a plain body: a body without the caller's Content-Type goes without one.
// The bearer rule (bearer_allowed below) is the caller's to apply: printers on the LAN may
// legitimately take a token over http.
//
// Every callback of a request (on_head, on_body, a part's reader) runs on an io thread inside the
// client's strand, never two at once for one client; none may block. Cancelling the awaiting
// coroutine, or destroying the Client, ends the transfer with ErrorKind::Aborted and closes its
// connection.

#include <any>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Wakes a transfer whose body reader answered kBodyPending. Callable from any thread and any
// number of times; does nothing once the transfer has ended.
using Resume = std::function<void()>;

// What a body reader answers when its next bytes are not ready yet (a file read still running on
// the blocking pool, say): the transfer waits, holding no thread, until `resume` is called, and
// then asks the reader again.
inline constexpr std::size_t kBodyPending = static_cast<std::size_t>(-1);

// Pulls the next piece of a streamed request body into `buf` (at most `size` bytes) and returns
// how many bytes it wrote, or kBodyPending; 0 ends the body. Runs on the thread that drives the
// transfer (an io thread): it must not block.
using BodyReader = std::function<std::size_t(char* buf, std::size_t size, const Resume& resume)>;

// One part of a multipart/form-data body. The part's content is `data`, or, when `reader` is
// set, the `length` bytes it yields (the part declares that length). The reader is never asked
// for more than what remains; returning 0 before `length` bytes fails the request (Other).
// Quotes and line breaks in `name` and `file_name` are sent percent-escaped ("%22", "%0D",
// "%0A"), as browsers do; a NUL byte in either is refused.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  BodyReader reader;
  std::uint64_t length = 0;
};

// An address a connection is about to be opened to.
struct PeerAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
  std::uint16_t port = 0;
};

struct Error;

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, of the final response only

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  std::vector<Header> headers;  // an empty value is sent as an empty header
  std::string body;             // sent as is (with its length) when `form` is empty
  std::vector<FormPart> form;   // multipart/form-data when not empty; the client picks the boundary

  // Never through a proxy, whatever http_proxy, https_proxy or ALL_PROXY say. For peers on the
  // user's own network (printers, their cameras): a proxy cannot reach them, or answers in their
  // place, and would see their keys and tokens. Every printer request sets it.
  bool direct = false;

  std::chrono::milliseconds timeout{0};          // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  int max_redirects = 0;                         // 0: redirects are not followed

  // Called once the final response head has arrived; returning false aborts (ErrorKind::Aborted).
  std::function<bool(const ResponseHead&)> on_head;
  // When set, the response body is handed here piece by piece instead of collected into
  // Response::body; returning false aborts (ErrorKind::Aborted). Runs on an io thread.
  std::function<bool(std::string_view piece)> on_body;
  // A body (collected or streamed through on_body) larger than this fails with
  // ErrorKind::TooLarge, at once when the declared length is already larger; 0: no limit.
  std::uint64_t max_body_bytes = 0;
  // Asked with every address the transfer is about to connect to (each one curl tries, on every
  // request of the exchange); an error fails the exchange with it, before the socket opens. When
  // set, the request goes direct as if `direct` were set: the address asked would be the proxy's.
  std::function<std::optional<Error>(const PeerAddress&)> on_connect;
};

struct Response : ResponseHead {
  std::string body;  // empty when Request::on_body took it
  std::string effective_url;
};

enum class ErrorKind {
  InvalidRequest,  // bad URL, scheme or header value: nothing was sent
  Connect,         // name resolution, refused, reset, no route, closed before a complete reply
  Timeout,
  Tls,       // handshake or certificate check failed
  Aborted,   // on_head or on_body said stop, the caller cancelled, or the client was destroyed
  TooLarge,  // body over max_body_bytes
  Other,     // too many redirects, a redirect to another scheme, a failing body reader...
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // libcurl's text, or ours; never holds a header value
  std::any cause{};     // the caller's own error when its on_connect refused the address
  int os_error = 0;     // the system's error number behind a failed connection, when known
};

class Client {
 public:
  explicit Client(boost::asio::io_context& io);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and completes when the response has been read (or failed). Transfers of one
  // client run side by side; cancelling the awaiting coroutine aborts its transfer.
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

  struct Impl;  // the client's own, named here for close_all

 private:
  std::shared_ptr<Impl> impl_;
};

// Ends every transfer in flight on a client of `io`, and every later one at once, with
// ErrorKind::Aborted ("the HTTP client was closed"), for the process's shutdown while the io
// threads still run. Returns once each ended transfer's caller has been resumed with that error
// and has run on to its next wait (so its own clean-up has run), or false when `limit` passed
// first.
bool close_all(boost::asio::io_context& io, std::chrono::milliseconds limit);

// The standard reason phrase of a status code ("Forbidden" for 403), or "<unknown status code>".
std::string_view reason_phrase(int status);
// The code, a space and its reason phrase: "403 Forbidden", "599 <unknown status code>".
std::string status_text(int status);

// Whether a bearer token may travel to this URL: https, or http to a loopback host
// (127.0.0.0/8, ::1, localhost).
bool bearer_allowed(std::string_view url);

}  // namespace http
