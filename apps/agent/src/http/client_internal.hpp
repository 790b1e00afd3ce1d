#pragma once
// What the client's translation units share: a transfer (one easy handle and what its callbacks
// fill in), the checks and the set-up that come before it, the client's multi driver and the
// process's registry of clients. Private to http/ (it includes libcurl and Asio).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include "http/client.hpp"
#include "http/curl_library.hpp"

namespace http {

namespace asio = boost::asio;

using Result = std::expected<Response, Error>;

// Only called once curl::library() has been checked: every handle comes from a loaded library.
inline const curl::Library& curl_api() { return *curl::library(); }

// The request's own faults (method, URL, header names and values, form parts), found before any
// transfer exists.
std::optional<Error> check_request(const Request& r);

std::string no_proxy_list();

Error map_curl_error(CURLcode code, const char* buffer);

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

  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  bool deliver_head();
  bool will_follow();
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p);
  static std::size_t on_part_read(char* buf, std::size_t size, std::size_t n, void* p);
};

// Makes the easy handle and sets every option of the request on it.
std::optional<Error> setup(Transfer& t);

// Every live client, so that shutdown can end their transfers; `pending` counts, per client,
// the callers still waiting on one or still running on from its completion.
struct Registry {
  std::mutex mutex;
  std::condition_variable settled;
  std::vector<std::weak_ptr<Client::Impl>> clients;
};

Registry& registry();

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

  void begin_pending();
  explicit Impl(asio::io_context& ctx);
  bool ensure_multi();
  ~Impl();
  void forget(Socket& s);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_close_socket(void* clientp, curl_socket_t fd);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void act(curl_socket_t fd, int events);
  void drain();
  static Result outcome(Transfer& t, CURLcode code);
  void complete(const std::shared_ptr<Transfer>& t, Result result);
  void start(std::shared_ptr<Transfer> t);
  void resume(std::uint64_t id);
  void cancel(std::uint64_t id);
  void shut_down();

  struct Initiate;
};

}  // namespace http
