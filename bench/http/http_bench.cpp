// The HTTP client against loopback servers: how fast a streamed upload goes through the multi
// interface on one io thread, and how many small requests it turns around with 64 in flight.
#include <cstring>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/spawn.hpp"
#include "http/client.hpp"
#include "support/http_test_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads one request per connection, throws its body away and answers 200: the server side costs
// as little as it can.
class DiscardServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The accept coroutine is
  // spawned before the thread starts, so run() finds work and does not return at once.
  DiscardServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    base::spawn(asio::make_strand(io_), accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DiscardServer() {
    // The accept loop has no exit of its own, so the context is stopped rather than drained. The
    // thread is joined before the members go, since it uses them.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/upload";
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      base::spawn(asio::make_strand(io_), serve(std::move(socket)), asio::detached);
    }
  }
  // The coroutine owns the socket, so the connection closes when it returns, after the reply or on
  // a read error.
  static asio::awaitable<void> serve(tcp::socket socket) {
    try {
      std::string head;
      auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                               asio::use_awaitable);
      std::uint64_t length = 0;
      auto pos = head.find("Content-Length: ");
      if (pos == std::string::npos) pos = head.find("content-length: ");
      if (pos != std::string::npos) length = std::stoull(head.substr(pos + 16));
      // The read may run past the blank line, while n counts only up to its end. With 1,000 bytes
      // in head and n at 300, 700 body bytes are already here; left out, the loop below would wait
      // for bytes that never come.
      std::uint64_t have = head.size() - n;
      std::vector<char> buf(1 << 20);
      while (have < length) {
        have += co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
      }
      static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct ClientThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Members are built in declaration order, so the work guard exists by now; without it run()
  // could return before the first request.
  std::thread thread{[this] { io.run(); }};
  std::unique_ptr<http::Client> client = std::make_unique<http::Client>(io);
  ~ClientThread() {
    // The client goes while its io_context still runs. Then the guard is dropped so that run() can
    // return; joining before that would block forever.
    client.reset();
    work.reset();
    thread.join();
  }
};

void BM_StreamedUpload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  DiscardServer server;
  ClientThread c;
  std::vector<char> block(1 << 20, 'g');
  for (auto _ : state) {
    http::Request r;
    r.method = "POST";
    r.url = server.url();
    http::FormPart part;
    part.name = "file";
    part.file_name = "big.gcode";
    part.length = size;
    std::uint64_t sent = 0;
    // The reader refers to locals of this iteration, which stay alive because get() below waits
    // for the upload. It signals no end itself: the size is given by part.length.
    part.reader = [&](char* buf, std::size_t n, const http::Resume&) {
      n = std::min<std::size_t>(n, block.size());
      std::memcpy(buf, block.data(), n);
      sent += n;
      return n;
    };
    r.form.push_back(std::move(part));
    auto got =
        base::spawn(asio::make_strand(c.io), c.client->send(std::move(r)), asio::use_future).get();
    if (!got || got->status != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The arguments are MiB: 256 << 20 is 268,435,456 bytes. Real time is used because the transfer
// runs on other threads while this one waits.
BENCHMARK(BM_StreamedUpload)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallRequests64InFlight(benchmark::State& state) {
  support::HttpTestServer server([](const support::TestHttpRequest&) {
    support::TestHttpResponse resp;
    resp.body = "ok";
    return resp;
  });
  ClientThread c;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    std::vector<std::future<std::expected<http::Response, http::Error>>> futures;
    http::Request r;
    r.url = server.url("/small");
    for (int i = 0; i < kBatch; ++i) {
      futures.push_back(base::spawn(asio::make_strand(c.io), c.client->send(r), asio::use_future));
    }
    // All 64 requests are started before the first wait, and the next batch starts only when the
    // slowest of this one is done.
    for (auto& f : futures) {
      if (!f.get()) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SmallRequests64InFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
