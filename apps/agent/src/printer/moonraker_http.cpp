// The adapter's one-off HTTP requests and the G-code upload, through the agent's HTTP client.
#include <cstdio>
#include <fstream>

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "printer/moonraker.hpp"
#include "printer/http_send.hpp"
#include "printer/moonraker_internal.hpp"

namespace printer::moonraker {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 262144;

struct Snapshot {
  std::string address;
  PrinterAuth auth;
};

Snapshot copy_target(const MoonrakerAdapter::Inner& inner) {
  Snapshot s;
  {
    std::lock_guard lock(inner.mutex);
    if (!inner.address) throw base::Error("adapter not connected");
    s.address = *inner.address;
  }
  std::lock_guard lock(inner.mutex);
  s.auth = inner.auth;
  return s;
}

struct FileChunks {
  std::vector<std::string> chunks;
  std::uint64_t total = 0;
  std::string sha256_hex;
};

// Reads the file straight into upload-sized chunks and hashes it on the way, so the file is in
// memory once.
FileChunks read_chunks(const std::string& path) {
  FileChunks out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw base::Error("read " + path, std::make_exception_ptr(base::system_error("open", errno)));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (;;) {
    std::string chunk(kChunk, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw base::Error("read " + path, std::make_exception_ptr(base::Error("I/O error")));
    if (got == 0) break;
    chunk.resize(got);
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    out.total += got;
    out.chunks.push_back(std::move(chunk));
    if (got < kChunk) break;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* kHex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.sha256_hex.push_back(kHex[digest[i] >> 4]);
    out.sha256_hex.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

asio::awaitable<std::pair<std::string, http::Request>> MoonrakerAdapter::http_request(
    std::chrono::milliseconds timeout, std::string method, std::string path) const {
  Snapshot target = copy_target(*inner_);
  auto resolved = co_await resolve(std::move(target.auth));
  std::string url = base_url(target.address) + path;
  http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.timeout = timeout;
  if (auto header = auth_header(resolved)) {
    request.headers.push_back(http::Header{header->first, header->second});
  }
  co_return std::pair<std::string, http::Request>{std::move(url), std::move(request)};
}

asio::awaitable<std::string> MoonrakerAdapter::upload(std::string local_path,
                                                      std::string remote_name,
                                                      UploadProgress progress) const {
  Snapshot target = copy_target(*inner_);
  auto resolved = co_await resolve(std::move(target.auth));
  std::string url = base_url(target.address) + "/server/files/upload";

  // Reading and hashing run on the blocking pool; read_chunks names the path in its errors.
  // Plain work posted to the blocking pool, its outcome handed back through a channel (a
  // coroutine lambda with captures would be needed otherwise, which GCC 12 mishandles).
  using Outcome = asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::shared_ptr<FileChunks>, std::exception_ptr)>;
  auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor, 1);
  asio::post(*inner_->env.blocking, [outcome, path = local_path] {
    try {
      outcome->try_send(boost::system::error_code{}, std::make_shared<FileChunks>(read_chunks(path)),
                        nullptr);
    } catch (...) {
      outcome->try_send(boost::system::error_code{}, nullptr, std::current_exception());
    }
  });
  auto [ec, file, failure] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  if (ec || !file) throw base::Error("hash the upload body");
  const std::uint64_t total = file->total;
  if (progress) progress(0, total);

  // Each chunk the client starts counts whole, so the last call reports (total, total).
  struct Cursor {
    std::size_t chunk = 0;
    std::size_t offset = 0;
    std::uint64_t handed = 0;
  };
  auto cursor = std::make_shared<Cursor>();
  http::FormPart root;
  root.name = "root";
  root.data = "gcodes";
  http::FormPart part;
  part.name = "file";
  part.file_name = remote_name;
  part.content_type = "application/octet-stream";
  part.length = total;
  part.reader = [file, cursor, progress, total](char* buf, std::size_t size) -> std::size_t {
    std::size_t written = 0;
    while (written < size && cursor->chunk < file->chunks.size()) {
      auto& chunk = file->chunks[cursor->chunk];
      if (cursor->offset == 0) {
        cursor->handed += chunk.size();
        if (progress) progress(cursor->handed, total);
      }
      std::size_t n = std::min(size - written, chunk.size() - cursor->offset);
      std::memcpy(buf + written, chunk.data() + cursor->offset, n);
      written += n;
      cursor->offset += n;
      if (cursor->offset == chunk.size()) {
        std::string().swap(chunk);  // sent: let it go
        ++cursor->chunk;
        cursor->offset = 0;
      }
    }
    return written;
  };

  http::Request request;
  request.method = "POST";
  request.url = url;
  if (auto header = auth_header(resolved)) {
    request.headers.push_back(http::Header{header->first, header->second});
  }
  request.form.push_back(std::move(root));
  request.form.push_back(std::move(part));

  auto response = co_await send_http(inner_->env, std::move(request));
  if (!response) {
    throw base::Error("upload to " + url,
                      std::make_exception_ptr(base::Error(response.error().message)));
  }
  if (response->status >= 200 && response->status <= 299) co_return file->sha256_hex;
  throw base::Error("upload failed: " + http::status_text(response->status) + " " +
                    first_chars(response->body, 200));
}

}  // namespace printer::moonraker
