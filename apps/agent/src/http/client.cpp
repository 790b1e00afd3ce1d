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
//
// Proxies: libcurl's reading of http_proxy / https_proxy / no_proxy stays on (a user behind a
// proxy still reaches the cloud), but loopback, link-local, the private ranges and .local names
// always go direct: a printer on the LAN or a test server on 127.0.0.1 never meets a proxy. The
// user's own no_proxy list is kept in addition.
//
// Expect: 100-continue is switched off unless the caller sends an Expect header itself: printers'
// small servers often never answer it, and curl would stall a second before every large upload.
// A body sent without a Content-Type goes without one (curl would otherwise claim form encoding).
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/utf8.hpp"
#include "http/curl_library.hpp"

namespace asio = boost::asio;

namespace http {

using Result = std::expected<Response, Error>;

namespace {

// Only called once curl::library() has been checked: every handle comes from a loaded library.
const curl::Library& curl_api() { return *curl::library(); }

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidRequest, std::move(message)}; }

std::optional<Error> check_request(const Request& r) {
  if (!is_token(r.method)) return invalid("the request method is not a valid token");
  auto url = boost::urls::parse_uri(r.url);
  if (!url) return invalid("the URL is not valid: " + url.error().message());
  if (!base::ascii_iequals(url->scheme(), "http") && !base::ascii_iequals(url->scheme(), "https")) {
    return invalid(
        fmt::format("the URL scheme `{}` is not http or https", std::string_view(url->scheme())));
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return invalid("the URL has no host");
  }
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return invalid("a header name holds a character that is not allowed");
    if (!valid_header_value(h.value)) {
      // The name is safe to show; the value may be a token or a key and never is.
      return invalid(
          fmt::format("the value of header `{}` holds a byte that is not allowed", h.name));
    }
  }
  if (!r.form.empty() && !r.body.empty()) {
    return invalid("a request carries either a body or form parts, not both");
  }
  if (r.method == "HEAD" && (!r.body.empty() || !r.form.empty())) {
    return invalid("a HEAD request carries no body");
  }
  for (const auto& part : r.form) {
    // curl percent-escapes quotes and line breaks in the name and file name, so those cannot
    // break the part header; a NUL would silently cut the C string, so it is refused.
    if (part.name.find('\0') != std::string::npos) {
      return invalid("a form part name holds a NUL byte");
    }
    if (part.file_name && part.file_name->find('\0') != std::string::npos) {
      return invalid("a form part file name holds a NUL byte");
    }
    if (part.content_type &&
        (part.content_type->empty() || !valid_header_value(*part.content_type))) {
      return invalid(fmt::format("the content type of form part `{}` is not valid", part.name));
    }
  }
  return std::nullopt;
}

// Loopback, link-local, the private ranges and mDNS names never go through a proxy; the user's
// own no_proxy list (either spelling) is kept as well.
std::string no_proxy_list() {
  std::string list =
      "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,"
      "169.254.0.0/16,fc00::/7,fe80::/10,.local";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      if (std::string_view(v) == "*") return "*";
      list += ',';
      list += v;
    }
  }
  return list;
}

Error map_curl_error(CURLcode code, const char* buffer) {
  std::string message = buffer && *buffer ? buffer : curl_api().easy_strerror(code);
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      kind = ErrorKind::InvalidRequest;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      kind = ErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      kind = ErrorKind::Tls;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      kind = ErrorKind::TooLarge;
      message = "the response body is larger than allowed";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before sending, so this is a redirect to another scheme.
      message = "redirected to a URL that is not http or https";
      break;
    default:
      break;
  }
  return Error{kind, std::move(message)};
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

struct Transfer;

// The source of one streamed form part: never lets the reader overrun the declared length, and
// turns an early end into a clear failure instead of a request the server waits on forever.
struct PartSource {
  Transfer* transfer = nullptr;
  BodyReader reader;
  std::uint64_t remaining = 0;
  Resume resume;  // set on the strand when the transfer starts
};

struct Transfer {
  std::uint64_t id = 0;
  Request request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<PartSource>> sources;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string ca_file;
  std::string no_proxy;

  // The head being read (interim and followed-redirect heads are read and dropped).
  ResponseHead head;
  bool head_delivered = false;
  std::uint64_t body_bytes = 0;
  std::string body;
  // Set by our callbacks when they stop the transfer; wins over curl's own error code.
  std::optional<Error> failure;

  // Boost 1.81's move assignment of any_completion_handler recurses: only ever construct it.
  std::optional<asio::any_completion_handler<void(Result)>> handler;
  asio::any_io_executor work;  // keeps the caller's executor alive while the request runs
  // Set by the caller's cancellation slot from any thread; read on the strand when the transfer
  // starts, so that a cancellation that overtakes the start still wins.
  std::atomic<bool> cancelled{false};
  bool paused = false;  // a body reader answered kBodyPending; on the strand

  ~Transfer() {
    if (easy) curl_api().easy_cleanup(easy);
    if (mime) curl_api().mime_free(mime);
    if (headers) curl_api().slist_free_all(headers);
  }

  bool fail(ErrorKind kind, std::string message) {
    if (!failure) failure = Error{kind, std::move(message)};
    return false;
  }

  // Checks the address with the caller before the socket exists; a refusal makes curl fail the
  // connection (COULDNT_CONNECT), and the failure recorded here wins over curl's text.
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    PeerAddress peer;
    if (address->family == AF_INET &&
        address->addrlen >= static_cast<unsigned>(sizeof(sockaddr_in))) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      std::memcpy(peer.bytes.data(), &in->sin_addr, 4);
      peer.port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6 &&
               address->addrlen >= static_cast<unsigned>(sizeof(sockaddr_in6))) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      peer.v6 = true;
      std::memcpy(peer.bytes.data(), &in6->sin6_addr, 16);
      peer.port = ntohs(in6->sin6_port);
    } else {
      t->fail(ErrorKind::Connect, "the address family is not IPv4 or IPv6");
      return CURL_SOCKET_BAD;
    }
    try {
      if (auto refused = t->request.on_connect(peer)) {
        if (!t->failure) t->failure = std::move(*refused);
        return CURL_SOCKET_BAD;
      }
    } catch (const std::exception& e) {
      t->fail(ErrorKind::Other, std::string("the address check failed: ") + e.what());
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  bool deliver_head() {
    head_delivered = true;
    if (!request.on_head) return true;
    try {
      if (request.on_head(head)) return true;
      return fail(ErrorKind::Aborted, "the response head was refused");
    } catch (const std::exception& e) {
      return fail(ErrorKind::Other, std::string("the response head handler failed: ") + e.what());
    }
  }

  // Whether curl will follow the response whose head just ended instead of handing it to us.
  bool will_follow() {
    if (request.max_redirects <= 0) return false;
    if (head.status < 300 || head.status > 399 || head.status == 304) return false;
    if (!head.header("Location")) return false;
    long count = 0;
    curl_api().easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
    return count < request.max_redirects;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    if (t->head_delivered) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->head = ResponseHead{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int status = 0;
        for (char c : line.substr(sp + 1, 3)) {
          if (c < '0' || c > '9') {
            status = 0;
            break;
          }
          status = status * 10 + (c - '0');
        }
        t->head.status = status;
      }
      return len;
    }
    auto content = trim_ows(line);
    if (content.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
      if (t->head.status >= 100 && t->head.status < 200) return len;  // interim
      if (t->will_follow()) return len;
      return t->deliver_head() ? len : 0;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous header's value.
      if (!t->head.headers.empty()) {
        auto& value = t->head.headers.back().value;
        value += ' ';
        value += content;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->head.headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1)))});
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    if (!t->head_delivered && !t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    t->body_bytes += len;
    const auto max = t->request.max_body_bytes;
    if (max != 0 && t->body_bytes > max) {
      t->fail(ErrorKind::TooLarge, fmt::format("the response body is larger than {} bytes", max));
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->request.on_body) {
      try {
        if (!t->request.on_body(std::string_view(data, len))) {
          t->fail(ErrorKind::Aborted, "the response body was refused");
          return CURL_WRITEFUNC_ERROR;
        }
      } catch (const std::exception& e) {
        t->fail(ErrorKind::Other, std::string("the response body handler failed: ") + e.what());
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->body.append(data, len);
    }
    return len;
  }

  static std::size_t on_part_read(char* buf, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<PartSource*>(p);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * n, s->remaining));
    if (want == 0) return 0;
    std::size_t got = 0;
    try {
      got = s->reader(buf, want, s->resume);
    } catch (const std::exception& e) {
      s->transfer->fail(ErrorKind::Other, std::string("the body reader failed: ") + e.what());
      return CURL_READFUNC_ABORT;
    }
    if (got == kBodyPending) {
      s->transfer->paused = true;
      return CURL_READFUNC_PAUSE;
    }
    if (got == 0 || got > want) {
      s->transfer->fail(ErrorKind::Other, got == 0
                                              ? "the body reader ended before the declared length"
                                              : "the body reader wrote more than it was asked for");
      return CURL_READFUNC_ABORT;
    }
    s->remaining -= got;
    return got;
  }
};

std::optional<Error> setup(Transfer& t) {
  if (const auto& lib = curl::library(); !lib) return Error{ErrorKind::Other, lib.error()};
  auto& r = t.request;
  CURL* e = t.easy = curl_api().easy_init();
  if (!e) return Error{ErrorKind::Other, "could not create a transfer"};
  auto set = [&](CURLoption opt, auto value) {
    if (CURLcode c = curl_api().easy_setopt(e, opt, value); c != CURLE_OK) {
      throw Error{ErrorKind::Other,
                  fmt::format("setting up the transfer failed: {}", curl_api().easy_strerror(c))};
    }
  };
  try {
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Dropping a transfer while its name is still being resolved would otherwise join the
    // resolver thread, blocking the io thread for as long as the DNS server takes.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROXY, t.no_proxy.c_str());
    if (r.on_connect) {
      set(CURLOPT_PROXY, "");
      set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    }
    if (!t.ca_file.empty()) set(CURLOPT_CAINFO, t.ca_file.c_str());
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
    if (r.max_redirects > 0) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    }
    if (r.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    }
    const bool is_head = r.method == "HEAD";
    // A declared length over the limit fails before any byte is read; HEAD reads no body, so the
    // length it reports is only information.
    if (r.max_body_bytes > 0 && !is_head) {
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    }

    const bool is_get = r.method == "GET";
    const bool is_post = r.method == "POST";
    if (is_head) {
      set(CURLOPT_NOBODY, 1L);
    } else if (!r.form.empty()) {
      t.mime = curl_api().mime_init(e);
      for (auto& part : r.form) {
        curl_mimepart* mp = curl_api().mime_addpart(t.mime);
        curl_api().mime_name(mp, part.name.c_str());
        if (part.reader) {
          auto source = std::make_unique<PartSource>();
          source->transfer = &t;
          source->reader = std::move(part.reader);
          source->remaining = part.length;
          curl_api().mime_data_cb(mp, static_cast<curl_off_t>(part.length), &Transfer::on_part_read,
                                  nullptr, nullptr, source.get());
          t.sources.push_back(std::move(source));
          set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        } else {
          curl_api().mime_data(mp, part.data.data(), part.data.size());
        }
        if (part.file_name) curl_api().mime_filename(mp, part.file_name->c_str());
        if (part.content_type) curl_api().mime_type(mp, part.content_type->c_str());
      }
      set(CURLOPT_MIMEPOST, t.mime);
      if (!is_post) set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (!r.body.empty() || is_post) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
      if (!is_post) set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (is_get) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& h : r.headers) {
      has_expect = has_expect || base::ascii_iequals(h.name, "Expect");
      has_content_type = has_content_type || base::ascii_iequals(h.name, "Content-Type");
      // "Name;" is curl's way of sending a header with an empty value ("Name:" would delete it).
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_api().slist_append(t.headers, line.c_str());
      if (!next) throw Error{ErrorKind::Other, "out of memory"};
      t.headers = next;
    }
    auto suppress = [&](const char* line) {
      curl_slist* next = curl_api().slist_append(t.headers, line);
      if (!next) throw Error{ErrorKind::Other, "out of memory"};
      t.headers = next;
    };
    if (!has_expect) suppress("Expect:");
    if (!has_content_type && r.form.empty() && !is_head && (!r.body.empty() || is_post)) {
      suppress("Content-Type:");
    }
    set(CURLOPT_HTTPHEADER, t.headers);
  } catch (const Error& err) {
    return err;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Every live client, so that shutdown can end their transfers; `pending` counts, per client,
// the callers still waiting on one or still running on from its completion.
struct Registry {
  std::mutex mutex;
  std::condition_variable settled;
  std::vector<std::weak_ptr<Client::Impl>> clients;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Socket {
    explicit Socket(asio::strand<asio::io_context::executor_type> ex, int fd) : d(ex, fd) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::string no_proxy = no_proxy_list();
  std::atomic<std::uint64_t> next_id{1};
  bool closing = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
  int pending = 0;  // under registry().mutex

  // Held by a completion on its way to the caller; the caller counts as done once the completion
  // has run (or been dropped unrun).
  struct Pending {
    std::shared_ptr<Impl> impl;
    explicit Pending(std::shared_ptr<Impl> owner) : impl(std::move(owner)) {}
    Pending(Pending&&) = default;
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (!impl) return;
      auto& r = registry();
      {
        std::lock_guard lock(r.mutex);
        --impl->pending;
      }
      r.settled.notify_all();
    }
  };

  void begin_pending() {
    std::lock_guard lock(registry().mutex);
    ++pending;
  }

  explicit Impl(asio::io_context& ctx) : io(ctx), strand(asio::make_strand(ctx)), timer(strand) {}

  // The multi handle is made by the first transfer: a client that never sends needs no libcurl.
  // On the strand; every transfer that gets here was set up, so the library is loaded.
  bool ensure_multi() {
    if (multi) return true;
    multi = curl_api().multi_init();
    if (!multi) return false;
    curl_api().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_api().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_api().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_api().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  ~Impl() {
    closing = true;
    if (!multi) return;
    for (auto& [id, t] : transfers) curl_api().multi_remove_handle(multi, t->easy);
    transfers.clear();
    curl_api().multi_cleanup(multi);  // closes cached connections through on_close_socket
    for (auto& [fd, s] : sockets) forget(*s);
    sockets.clear();
  }

  void forget(Socket& s) {
    s.gone = true;
    if (s.d.is_open()) s.d.release();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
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

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      self->forget(*it->second);
      self->sockets.erase(it);
    }
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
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

  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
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

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_api().multi_socket_action(multi, fd, events, &running);
    drain();
  }

  void drain() {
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

  static Result outcome(Transfer& t, CURLcode code) {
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

  void complete(const std::shared_ptr<Transfer>& t, Result result) {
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

  void start(std::shared_ptr<Transfer> t) {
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
  void resume(std::uint64_t id) {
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

  void cancel(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    auto t = std::move(it->second);
    transfers.erase(it);
    curl_api().multi_remove_handle(multi, t->easy);
    complete(t, std::unexpected(Error{ErrorKind::Aborted, "the request was cancelled"}));
    drain();
  }

  void shut_down() {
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
  struct Initiate {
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
};

Client::Client(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.clients, [](const auto& c) { return c.expired(); });
  r.clients.push_back(impl_);
}

bool close_all(asio::io_context& io, std::chrono::milliseconds limit) {
  auto& r = registry();
  std::vector<std::shared_ptr<Client::Impl>> live;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& weak : r.clients) {
      auto impl = weak.lock();
      if (impl && &impl->io == &io) live.push_back(impl);
    }
  }
  for (const auto& impl : live) asio::post(impl->strand, [impl] { impl->shut_down(); });
  std::unique_lock lock(r.mutex);
  return r.settled.wait_for(lock, limit, [&] {
    for (const auto& impl : live) {
      if (impl->pending > 0) return false;
    }
    return true;
  });
}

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
