#include "http/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "support/http_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::HttpTestServer;
using support::TestHttpRequest;
using support::TestHttpResponse;
using Result = std::expected<http::Response, http::Error>;

// Every reply held by the server until its gate opens.
TestHttpResponse held(const TestHttpRequest&) {
  TestHttpResponse resp;
  resp.wait_for_gate = true;
  return resp;
}

// One io thread drives every transfer of the client: whatever runs side by side here does so
// without a thread of its own.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest()
      : work_(asio::make_work_guard(io_)),
        runner_([this] { io_.run(); }),
        client_(std::make_unique<http::Client>(io_)) {}

  ~HttpClientTest() override {
    client_.reset();
    work_.reset();
    runner_.join();
  }

  template <class T>
  static T wait(std::future<T> f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not complete";
      std::abort();
    }
    return f.get();
  }

  // Starts `r` and returns at once; the future holds how it ended.
  std::future<Result> start(http::Request r) {
    return base::spawn(asio::make_strand(io_), client_->send(std::move(r)), asio::use_future);
  }

  Result send(http::Request r) { return wait(start(std::move(r))); }

  // Sends `r`, cancels the awaiting coroutine once `ready` holds, and gives what it ended with.
  Result send_and_cancel(http::Request r, const std::function<bool()>& ready) {
    asio::cancellation_signal signal;
    auto sent = base::spawn(asio::make_strand(io_), client_->send(std::move(r)),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    EXPECT_TRUE(HttpTestServer::wait_until(ready));
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    return wait(std::move(sent));
  }

  static http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<http::Client> client_;
};

http::FormPart part(std::string name, std::string data,
                    std::optional<std::string> content_type = std::nullopt) {
  http::FormPart p;
  p.name = std::move(name);
  p.data = std::move(data);
  p.content_type = std::move(content_type);
  return p;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST_F(HttpClientTest, RequestAndResponseCarryMethodHeadersAndBodies) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.status = req.method == "POST" ? 201 : 200;
    resp.headers = {{"X-Method", req.method},
                    {"X-Seen", req.header("X-Token").value_or("-")},
                    {"Set-Cookie", "a=1"},
                    {"set-cookie", "b=2"}};
    resp.body = req.method + " " + req.target + " " + req.body;
    return resp;
  });

  auto got = send(get(server.url("/path?q=1")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET /path?q=1 ");
  EXPECT_EQ(got->header("x-method"), "GET");
  EXPECT_EQ(got->header("SET-COOKIE"), "a=1");  // the first of that name
  ASSERT_GE(got->headers.size(), 4u);
  EXPECT_EQ(got->effective_url, server.url("/path?q=1"));

  const std::string binary = std::string("a\0b\r\n\xff", 6);
  http::Request post = get(server.url("/post"));
  post.method = "POST";
  post.body = binary;
  post.headers = {
      {"X-Token", "t\tok\x80\xff"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  got = send(post);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "POST /post " + binary);
  EXPECT_EQ(got->header("X-Seen"), "t\tok\x80\xff");

  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    http::Request other = get(server.url("/x"));
    other.method = method;
    other.body = method == std::string("DELETE") ? "" : "payload";
    got = send(other);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, std::string(method) + " /x " + other.body);
  }

  auto seen = server.received();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("X-Empty"), "");
  EXPECT_FALSE(seen[1].header("Expect"));
  // A body without a Content-Type of the caller's goes without one.
  EXPECT_FALSE(seen[2].header("Content-Type"));
  EXPECT_EQ(seen[2].header("Content-Length"), "7");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesWithTheirText) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.status = std::stoi(req.target.substr(1));
    resp.body = "x";
    return resp;
  });
  for (int status : {404, 418, 503}) {
    auto got = send(get(server.url("/" + std::to_string(status))));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, status);
  }

  struct Case {
    int status;
    std::string_view text;
  } cases[] = {{100, "100 Continue"},
               {200, "200 OK"},
               {204, "204 No Content"},
               {308, "308 Permanent Redirect"},
               {403, "403 Forbidden"},
               {418, "418 I'm a teapot"},
               {429, "429 Too Many Requests"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"},
               {511, "511 Network Authentication Required"},
               {599, "599 <unknown status code>"},
               {0, "0 <unknown status code>"},
               {306, "306 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(http::status_text(c.status), c.text);
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  std::atomic<std::uint16_t> port{0};
  HttpTestServer server([&](const TestHttpRequest& req) {
    TestHttpResponse resp;
    if (req.target == "/a") {
      resp.status = 302;
      resp.headers = {{"Location", "/b"}};
      resp.body = "moved";
    } else if (req.target == "/loop") {
      resp.status = 307;
      resp.headers = {{"Location", "/loop"}};
    } else if (req.target == "/cross") {
      resp.status = 302;
      resp.headers = {{"Location", "http://localhost:" + std::to_string(port) + "/b"}};
    } else if (req.target == "/ftp") {
      resp.status = 301;
      resp.headers = {{"Location", "ftp://127.0.0.1/x"}};
    } else {
      resp.body = "arrived";
    }
    return resp;
  });
  port = server.port();

  auto got = send(get(server.url("/a")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  EXPECT_EQ(got->header("Location"), "/b");

  std::vector<int> heads;
  http::Request follow = get(server.url("/a"));
  follow.max_redirects = 3;
  follow.on_head = [&](const http::ResponseHead& h) {
    heads.push_back(h.status);
    return true;
  };
  got = send(follow);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "arrived");
  EXPECT_EQ(got->effective_url, server.url("/b"));
  EXPECT_EQ(heads, std::vector<int>{200});  // only the final head

  // A credential does not follow a redirect to another host.
  http::Request cross = get(server.url("/cross"));
  cross.max_redirects = 1;
  cross.headers = {{"Authorization", "Bearer only-for-the-first-host"}};
  got = send(cross);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "arrived");
  auto seen = server.received();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].header("Authorization"), "Bearer only-for-the-first-host");
  EXPECT_FALSE(seen.back().header("Authorization"));

  http::Request loop = get(server.url("/loop"));
  loop.max_redirects = 2;
  got = send(loop);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Other);

  http::Request ftp = get(server.url("/ftp"));
  ftp.max_redirects = 2;
  got = send(ftp);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind, http::ErrorKind::InvalidRequest);
}

TEST_F(HttpClientTest, TimeOutAndRefusedConnectionAreTheirOwnKinds) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.delay = 10s;
    resp.close_without_reply = req.target == "/hang-up";
    return resp;
  });
  http::Request slow = get(server.url("/slow"));
  slow.timeout = 100ms;
  auto got = send(slow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Timeout);
  // The time-out dropped the connection; the server sees it go.
  EXPECT_TRUE(HttpTestServer::wait_until([&] { return server.dropped_by_client() == 1; }));

  std::uint16_t closed_port;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  got = send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Connect);
  EXPECT_NE(got.error().message.find(std::to_string(closed_port)), std::string::npos)
      << got.error().message;

  // A server that hangs up without a reply is a connection failure too.
  got = send(get(server.url("/hang-up")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Connect);
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeAnythingIsSent) {
  HttpTestServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
  const std::string secret = "Bearer s3cr3t-value";
  struct Case {
    const char* what;
    std::function<void(http::Request&)> change;
  } cases[] = {
      {"line break in a value",
       [&](auto& r) {
         r.headers = {{"Authorization", secret + "\r\nX: y"}};
       }},
      {"control byte in a value",
       [&](auto& r) {
         r.headers = {{"Authorization", secret + "\x01"}};
       }},
      {"DEL in a value",
       [&](auto& r) {
         r.headers = {{"Authorization", secret + "\x7f"}};
       }},
      {"NUL in a value",
       [&](auto& r) {
         r.headers = {{"X", std::string("a\0b", 3)}};
       }},
      {"line break in a name",
       [](auto& r) {
         r.headers = {{"X\r\nY", "1"}};
       }},
      {"colon in a name",
       [](auto& r) {
         r.headers = {{"X:Y", "1"}};
       }},
      {"empty name",
       [](auto& r) {
         r.headers = {{"", "1"}};
       }},
      {"ftp scheme", [](auto& r) { r.url = "ftp://127.0.0.1/"; }},
      {"file scheme", [](auto& r) { r.url = "file:///etc/passwd"; }},
      {"no host", [](auto& r) { r.url = "http:///x"; }},
      {"not a URL", [](auto& r) { r.url = "127.0.0.1 and more"; }},
      {"bad method", [](auto& r) { r.method = "GE T"; }},
      {"body and form",
       [](auto& r) {
         r.method = "POST";
         r.body = "x";
         r.form.push_back(part("a", "b"));
       }},
      {"NUL in a part name",
       [](auto& r) {
         r.method = "POST";
         r.form.push_back(part(std::string("a\0b", 3), "b"));
       }},
      {"line break in a part type",
       [](auto& r) {
         r.method = "POST";
         r.form.push_back(part("a", "b", "text/plain\r\nX: y"));
       }},
  };
  for (const auto& c : cases) {
    http::Request r = get(server.url("/"));
    c.change(r);
    auto got = send(r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, http::ErrorKind::InvalidRequest) << c.what;
    EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << c.what;
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpClientTest, StreamedMultipartUploadArrivesByteExact) {
  HttpTestServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  std::size_t offset = 0, calls = 0;
  http::Request r = get(server.url("/upload"));
  r.method = "POST";
  r.form.push_back(part("print", "true"));
  http::FormPart file;
  file.name = "file";
  file.file_name = "we\"ird\r\nname\\.gcode";
  file.content_type = "application/octet-stream";
  file.length = content.size();
  file.reader = [&](char* buf, std::size_t size, const http::Resume&) {
    ++calls;
    std::size_t n = std::min({size, content.size() - offset, std::size_t{100000}});
    std::memcpy(buf, content.data() + offset, n);
    offset += n;
    return n;
  };
  r.form.push_back(std::move(file));
  auto got = send(std::move(r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(offset, content.size());  // the reader saw every byte go: that is the progress
  EXPECT_GT(calls, 10u);

  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  auto type = seen[0].header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = "--" + type.substr(type.find('=') + 1);
  const std::string& body = seen[0].body;
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));

  // Split into parts: each is "\r\n"-separated headers, a blank line, then the content.
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = body.find(boundary);
  ASSERT_EQ(pos, 0u);
  for (;;) {
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    auto next = body.find("\r\n" + boundary, head_end);
    ASSERT_NE(next, std::string::npos);
    parts.emplace_back(body.substr(pos, head_end - pos),
                       body.substr(head_end + 4, next - head_end - 4));
    pos = next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"print\"");
  EXPECT_EQ(parts[0].second, "true");
  // Quotes and line breaks in the file name are escaped inside the one header line.
  EXPECT_EQ(parts[1].first,
            "Content-Disposition: form-data; name=\"file\"; "
            "filename=\"we%22ird%0D%0Aname\\.gcode\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_TRUE(parts[1].second == content);
}

TEST_F(HttpClientTest, ReaderEndingEarlyFailsTheUpload) {
  HttpTestServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
  http::Request r = get(server.url("/upload"));
  r.method = "POST";
  http::FormPart file = part("file", "");
  file.file_name = "a.gcode";
  file.length = 1000;
  std::size_t given = 0;
  file.reader = [&](char* buf, std::size_t size, const http::Resume&) -> std::size_t {
    if (given >= 500) return 0;
    std::size_t n = std::min<std::size_t>(size, 500 - given);
    std::memset(buf, 'x', n);
    given += n;
    return n;
  };
  r.form.push_back(std::move(file));
  auto got = send(std::move(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Other);
  EXPECT_NE(got.error().message.find("declared length"), std::string::npos);
}

// A body whose bytes come from another thread, a piece at a time, as a file read on the blocking
// pool does: the reader answers kBodyPending until its piece is there.
class PacedBody {
 public:
  explicit PacedBody(std::string content) : content_(std::move(content)) {
    feeder_ = std::thread([this] { feed(); });
  }
  ~PacedBody() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    feeder_.join();
  }

  // Lets the feeder hand out pieces; until then every ask stays pending.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  std::size_t pending_answers() const { return pending_answers_; }
  http::Resume last_resume() {
    std::lock_guard lock(mutex_);
    return resume_;
  }

  http::BodyReader reader() {
    return [this](char* buf, std::size_t size, const http::Resume& resume) -> std::size_t {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) {
        resume_ = resume;
        asked_ = true;
        ++pending_answers_;
        wake_.notify_all();
        return http::kBodyPending;
      }
      const std::size_t n = std::min(size, ready_.size());
      std::memcpy(buf, ready_.data(), n);
      ready_.erase(0, n);
      return n;
    };
  }

 private:
  void feed() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (open_ && asked_); });
      if (stop_) return;
      asked_ = false;
      const std::size_t n = std::min<std::size_t>(100000, content_.size() - given_);
      ready_.append(content_, given_, n);
      given_ += n;
      auto resume = resume_;
      lock.unlock();
      resume();
      lock.lock();
    }
  }

  const std::string content_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string ready_;
  std::size_t given_ = 0;
  bool asked_ = false, open_ = false, stop_ = false;
  std::atomic<std::size_t> pending_answers_{0};
  http::Resume resume_;
  std::thread feeder_;
};

TEST_F(HttpClientTest, PendingReaderPausesTheUploadWithoutHoldingTheIoThread) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.body = req.target;
    return resp;
  });
  const std::string content = pattern(2 * 1024 * 1024 + 5);
  PacedBody body(content);
  http::Request r = get(server.url("/upload"));
  r.method = "POST";
  r.form.push_back(part("root", "gcodes"));
  http::FormPart file = part("file", "");
  file.file_name = "a.gcode";
  file.length = content.size();
  file.reader = body.reader();
  r.form.push_back(std::move(file));
  auto upload = start(std::move(r));

  // Paused on its first piece, the upload leaves the one io thread free for other requests.
  ASSERT_TRUE(HttpTestServer::wait_until([&] { return body.pending_answers() == 1; }));
  auto other = send(get(server.url("/other")));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->body, "/other");

  body.open();
  auto got = wait(std::move(upload));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(body.pending_answers(), 20u);
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  const auto& sent = seen[0].target == "/upload" ? seen[0].body : seen[1].body;
  EXPECT_NE(sent.find("\r\n\r\n" + content + "\r\n--"), std::string::npos);
  // A late wake-up of a finished transfer changes nothing.
  body.last_resume()();
  EXPECT_TRUE(send(get(server.url("/after"))));
}

TEST_F(HttpClientTest, CancellingAPausedUploadAbortsIt) {
  HttpTestServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
  PacedBody body(std::string(1000, 'x'));  // never opened: the reader stays pending
  http::Request r = get(server.url("/upload"));
  r.method = "POST";
  http::FormPart file = part("file", "");
  file.length = 1000;
  file.reader = body.reader();
  r.form.push_back(std::move(file));
  auto got = send_and_cancel(std::move(r), [&] { return body.pending_answers() == 1; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Aborted);
  EXPECT_EQ(got.error().message, "the request was cancelled");
  body.last_resume()();
  EXPECT_TRUE(send(get(server.url("/after"))));
}

TEST_F(HttpClientTest, StreamedDownloadGoesPieceByPieceAfterTheHead) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.headers = {{"Content-Type", "text/event-stream"}};
    for (int i = 0; i < 50; ++i) resp.chunks.push_back("data: " + std::to_string(i) + "\n\n");
    if (req.target == "/slow") resp.chunk_delay = 20ms;
    return resp;
  });

  std::vector<std::string> events;
  http::Request r = get(server.url("/fast"));
  r.on_head = [&](const http::ResponseHead& h) {
    events.push_back("head " + std::to_string(h.status) + " " +
                     std::string(h.header("content-type").value_or("")));
    return true;
  };
  std::string streamed;
  r.on_body = [&](std::string_view piece) {
    if (events.size() == 1) events.push_back("body");
    streamed += piece;
    return true;
  };
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "body"}));
  EXPECT_TRUE(got->body.empty());
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(streamed, expected);

  // Saying stop in on_body ends the transfer and drops the connection.
  http::Request stop = get(server.url("/slow"));
  int pieces = 0;
  stop.on_body = [&](std::string_view) { return ++pieces < 2; };
  got = send(stop);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Aborted);
  EXPECT_EQ(pieces, 2);
  EXPECT_TRUE(HttpTestServer::wait_until([&] { return server.dropped_by_client() == 1; }));

  // So does refusing the head, before any body.
  http::Request refuse = get(server.url("/slow"));
  bool body_seen = false;
  refuse.on_head = [](const http::ResponseHead&) { return false; };
  refuse.on_body = [&](std::string_view) { return body_seen = true; };
  got = send(refuse);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Aborted);
  EXPECT_FALSE(body_seen);
}

TEST_F(HttpClientTest, BodiesOverTheLimitAreTooLarge) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    if (req.target == "/chunked") {
      resp.chunks.assign(10, std::string(100, 'c'));
    } else {
      resp.body = std::string(1000, 'b');
    }
    return resp;
  });
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool streamed;
    bool ok;
  } cases[] = {{"/length", 999, false, false},
               {"/length", 1000, false, true},
               {"/chunked", 999, false, false},
               {"/chunked", 1000, false, true},
               {"/chunked", 500, true, false}};
  for (const auto& c : cases) {
    http::Request r = get(server.url(c.path));
    r.max_body_bytes = c.limit;
    if (c.streamed) r.on_body = [](std::string_view) { return true; };
    auto got = send(r);
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body.size(), 1000u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, http::ErrorKind::TooLarge);
    }
  }
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
  HttpTestServer server([](const TestHttpRequest&) {
    TestHttpResponse resp;
    resp.headers = {{"Content-Length", "1234"}};
    return resp;
  });
  http::Request r = get(server.url("/file"));
  r.method = "HEAD";
  r.max_body_bytes = 100;  // the length a HEAD reports is not a body
  bool head_called = false;
  r.on_head = [&](const http::ResponseHead& h) { return head_called = h.status == 200; };
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(head_called);
  EXPECT_EQ(got->header("Content-Length"), "1234");
  EXPECT_TRUE(got->body.empty());
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  HttpTestServer server(held);
  // A cancellation signal bound to the awaiting coroutine.
  auto got = send_and_cancel(get(server.url("/held")), [&] { return server.in_flight() == 1; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Aborted);
  // The transfer was torn down: its connection closed while the server still held the reply.
  EXPECT_TRUE(HttpTestServer::wait_until([&] { return server.dropped_by_client() == 1; }));

  // The usual shape: a race against a deadline, whose loser is dropped.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto winner =
        co_await (client_->send(get(server.url("/held"))) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(wait(base::spawn(asio::make_strand(io_), race(), asio::use_future)), 1u);
  EXPECT_TRUE(HttpTestServer::wait_until([&] { return server.dropped_by_client() == 2; }));

  // The client goes on serving.
  server.open_gate();
  got = send(get(server.url("/after")));
  ASSERT_TRUE(got) << got.error().message;
}

// The connection a transfer holds, and the client's own descriptors, are close-on-exec (curl
// opens its own without the flag): a program the process starts by any means never holds them.
TEST_F(HttpClientTest, AConnectionsSocketIsCloseOnExec) {
  HttpTestServer server(held);
  auto pending = start(get(server.url("/held")));
  ASSERT_TRUE(HttpTestServer::wait_until([&] { return server.in_flight() == 1; }));
  // The client's end is the socket whose peer is the server's port.
  std::vector<int> flags;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port()) {
      flags.push_back(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  EXPECT_EQ(flags, std::vector<int>{FD_CLOEXEC});
  // Nor does the client's own socket pair (curl's wakeup): no local socket of this process,
  // where the test server's are all TCP, is inheritable.
  std::vector<int> local;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.ss_family == AF_UNIX && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      local.push_back(fd);
    }
  }
  EXPECT_EQ(local, std::vector<int>{});
  server.open_gate();
  auto got = wait(std::move(pending));
  ASSERT_TRUE(got) << got.error().message;
}

TEST_F(HttpClientTest, ManySlowRequestsRunSideBySideOnOneThread) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.wait_for_gate = true;
    resp.body = req.target;
    return resp;
  });
  constexpr int kCount = 64;
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < kCount; ++i) {
    futures.push_back(start(get(server.url("/" + std::to_string(i)))));
  }
  // All 64 are held by the server at once while the client's single io thread is free.
  ASSERT_TRUE(HttpTestServer::wait_until([&] { return server.in_flight() == kCount; }))
      << server.in_flight();
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kCount));
  server.open_gate();
  for (int i = 0; i < kCount; ++i) {
    auto got = wait(std::move(futures[i]));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "/" + std::to_string(i));
  }
}

TEST_F(HttpClientTest, SendsFromManyThreadsAtOnce) {
  HttpTestServer server([](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.body = req.body;
    return resp;
  });
  // Four more threads run the same io_context and start requests from wherever they are.
  std::vector<std::thread> extra;
  for (int i = 0; i < 4; ++i) extra.emplace_back([this] { io_.run(); });
  constexpr int kCount = 200;
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < kCount; ++i) {
    http::Request r = get(server.url("/echo"));
    r.method = "POST";
    r.body = std::to_string(i);
    futures.push_back(start(std::move(r)));
  }
  for (int i = 0; i < kCount; ++i) {
    auto got = wait(std::move(futures[i]));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, std::to_string(i));
  }
  client_.reset();
  work_.reset();
  for (auto& t : extra) t.join();
}

TEST_F(HttpClientTest, ClosingTheClientEndsItsTransfers) {
  HttpTestServer server(held);
  auto pending = start(get(server.url("/held")));
  ASSERT_TRUE(HttpTestServer::wait_until([&] { return server.in_flight() == 1; }));
  client_.reset();
  auto got = wait(std::move(pending));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Aborted);
  EXPECT_TRUE(HttpTestServer::wait_until([&] { return server.dropped_by_client() == 1; }));
  server.open_gate();
}

// A caller that notes how its request ended, and only then finishes.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> seen;
};
asio::awaitable<void> note_outcome(http::Client* client, http::Request r, Outcomes* out) {
  auto got = co_await client->send(std::move(r));
  std::lock_guard lock(out->mutex);
  out->seen.push_back(got ? "response " + std::to_string(got->status) : got.error().message);
}

// At shutdown every transfer in flight ends, on every client of the context, and the wait lasts
// until each caller has run on from its failure; what is sent afterwards fails at once.
TEST_F(HttpClientTest, ClosingAllClientsEndsEveryTransferAndWaitsForItsCaller) {
  HttpTestServer server(held);
  PacedBody body(std::string(1000, 'x'));  // never opened: the upload stays paused
  http::Client other(io_);
  Outcomes outcomes;
  http::Request upload = get(server.url("/upload"));
  upload.method = "POST";
  http::FormPart file = part("file", "");
  file.length = 1000;
  file.reader = body.reader();
  upload.form.push_back(std::move(file));
  base::spawn(asio::make_strand(io_),
              note_outcome(client_.get(), get(server.url("/held")), &outcomes), asio::detached);
  base::spawn(asio::make_strand(io_), note_outcome(&other, std::move(upload), &outcomes),
              asio::detached);
  ASSERT_TRUE(HttpTestServer::wait_until(
      [&] { return server.in_flight() == 1 && body.pending_answers() == 1; }));

  ASSERT_TRUE(http::close_all(io_, 30s));
  {
    std::lock_guard lock(outcomes.mutex);
    EXPECT_EQ(outcomes.seen, (std::vector<std::string>{"the HTTP client was closed",
                                                       "the HTTP client was closed"}));
  }
  for (http::Client* client : {client_.get(), &other}) {
    auto late = wait(base::spawn(asio::make_strand(io_), client->send(get(server.url("/late"))),
                                 asio::use_future));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, http::ErrorKind::Aborted);
    EXPECT_EQ(late.error().message, "the HTTP client was closed");
  }
  server.open_gate();
}

TEST_F(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
  HttpTestServer server([](const TestHttpRequest&) { return TestHttpResponse{}; });
  // A proxy that is not there: any request that tried it would fail to connect.
  const std::string dead_proxy = "http://127.0.0.1:9";
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", dead_proxy.c_str(), 1);
  ::setenv("no_proxy", "printer.example", 1);
  http::Client client(io_);
  for (const auto& url : {server.url("/a"), "http://localhost:" + std::to_string(server.port())}) {
    auto got = wait(base::spawn(asio::make_strand(io_), client.send(get(url)), asio::use_future));
    EXPECT_TRUE(got) << url << ": " << got.error().message;
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("no_proxy");
}

class HttpTlsTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    auto dir =
        std::filesystem::temp_directory_path() / ("http-client-test-" + std::to_string(::getpid()));
    trusted_ = new support::TestPki(support::make_test_pki(dir / "trusted"));
    untrusted_ = new support::TestPki(support::make_test_pki(dir / "untrusted"));
    dir_ = new std::filesystem::path(dir);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete trusted_;
    delete untrusted_;
    delete dir_;
  }
  void SetUp() override { ::setenv("SSL_CERT_FILE", trusted_->ca_file.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static inline support::TestPki* trusted_ = nullptr;
  static inline support::TestPki* untrusted_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(HttpTlsTest, CertificatesAreCheckedAgainstSslCertFile) {
  auto reply = [](const TestHttpRequest& req) {
    TestHttpResponse resp;
    resp.body = "secure " + req.target;
    return resp;
  };
  HttpTestServer good(reply, trusted_->server());
  HttpTestServer bad(reply, untrusted_->server());

  auto got = send(get(good.url("/a")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "secure /a");
  got = send(get("https://localhost:" + std::to_string(good.port()) + "/b"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "secure /b");

  http::Request token = get(bad.url("/a"));
  token.headers = {{"Authorization", "Bearer never-sent"}};
  got = send(token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Tls);
  EXPECT_TRUE(bad.received().empty());
}

TEST(HttpBearer, OnlyHttpsOrLoopbackHttpMayCarryAToken) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://cloud.example/v1", true},
      {"HTTPS://cloud.example", true},
      {"http://cloud.example/v1", false},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.255.1.2/", true},
      {"http://[::1]:99/", true},
      {"http://localhost/", true},
      {"http://LocalHost:1/", true},
      {"http://localhost.cloud.example/", false},
      {"http://128.0.0.1/", false},
      {"http://192.168.1.10/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"https:///nohost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::bearer_allowed(c.url), c.allowed) << c.url;
}

}  // namespace

namespace {

struct RefusedHere {
  std::string why;
};

TEST_F(HttpClientTest, ConnectCheckSeesEachAddressAndItsRefusalIsTheCallersError) {
  HttpTestServer server([](const TestHttpRequest&) {
    TestHttpResponse resp;
    resp.body = "reached";
    return resp;
  });
  std::vector<std::string> seen;
  auto checked = [&](bool refuse) {
    http::Request r = get(server.url("/a"));
    r.on_connect = [&seen, refuse](const http::PeerAddress& a) -> std::optional<http::Error> {
      seen.push_back(fmt::format("{} {}.{}.{}.{}:{}", a.v6 ? "v6" : "v4", a.bytes[0], a.bytes[1],
                                 a.bytes[2], a.bytes[3], a.port));
      if (!refuse) return std::nullopt;
      http::Error e{http::ErrorKind::Connect, "refused by the caller"};
      e.cause = RefusedHere{"local address"};
      return e;
    };
    return r;
  };
  auto refused = send(checked(true));
  ASSERT_FALSE(refused) << ::testing::PrintToString(seen);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
  EXPECT_EQ(refused.error().message, "refused by the caller");
  const auto* cause = std::any_cast<RefusedHere>(&refused.error().cause);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->why, "local address");
  EXPECT_EQ(server.connections(), 0u);

  auto admitted = send(checked(false));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(admitted->body, "reached");
  const std::string where = fmt::format("v4 127.0.0.1:{}", server.port());
  EXPECT_EQ(seen, (std::vector<std::string>{where, where}));
}

}  // namespace
