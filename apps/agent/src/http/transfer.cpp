// One transfer: the easy handle's set-up and the callbacks that read the head and body and feed
// the form parts.
//
// Proxies: libcurl's reading of http_proxy / https_proxy / ALL_PROXY / no_proxy stays on (a user
// behind a proxy still reaches the cloud), but a `direct` request switches it off whole: which
// peer is the user's own is the caller's knowledge (a printer may sit on 100.64/10 behind the
// maker's VPN, or on any address at all), not something a list of ranges can tell. For the other
// requests loopback, link-local, the private ranges and .local names go direct, and the user's
// own no_proxy list is kept in addition.
//
// Expect: 100-continue is switched off unless the caller sends an Expect header itself: printers'
// small servers often never answer it, and curl would stall a second before every large upload.
// A body sent without a Content-Type goes without one (curl would otherwise claim form encoding).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/client_internal.hpp"

namespace http {

namespace {

// A header's blanks, and at its end what the line's CRLF leaves.
constexpr base::AsciiSet kBlankOrEol{" \t\r\n"};

std::string_view trim_ows(std::string_view s) {
  return base::trim_ascii_right(base::trim_ascii_left(s, base::kAsciiBlank), kBlankOrEol);
}

}  // namespace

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
    case CURLE_BAD_FUNCTION_ARGUMENT: kind = ErrorKind::InvalidRequest; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: kind = ErrorKind::Connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::Timeout; break;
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
    case CURLE_USE_SSL_FAILED: kind = ErrorKind::Tls; break;
    case CURLE_FILESIZE_EXCEEDED:
      kind = ErrorKind::TooLarge;
      message = "the response body is larger than allowed";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before sending, so this is a redirect to another scheme.
      message = "redirected to a URL that is not http or https";
      break;
    default: break;
  }
  return Error{kind, std::move(message)};
}

// Every connection's socket is made here, close-on-exec (curl's own are not). Where the caller
// asked, the address is checked with it before the socket exists; a refusal makes curl fail the
// connection (COULDNT_CONNECT), and the failure recorded here wins over curl's text.
curl_socket_t Transfer::on_open_socket(void* clientp, curlsocktype purpose,
                                       curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (!t->request.on_connect) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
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

bool Transfer::deliver_head() {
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
bool Transfer::will_follow() {
  if (request.max_redirects <= 0) return false;
  if (head.status < 300 || head.status > 399 || head.status == 304) return false;
  if (!head.header("Location")) return false;
  long count = 0;
  curl_api().easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
  return count < request.max_redirects;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* p) {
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

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* p) {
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

std::size_t Transfer::on_part_read(char* buf, std::size_t size, std::size_t n, void* p) {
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
    // An empty proxy is libcurl's "none", and it wins over every proxy variable.
    if (r.direct || r.on_connect) set(CURLOPT_PROXY, "");
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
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

}  // namespace http
