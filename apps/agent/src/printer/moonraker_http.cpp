// The adapter's one-off HTTP requests and the G-code upload, through the agent's HTTP client.
#include <cstdio>

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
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

// The upload body, read from disk one chunk at a time and hashed on the way, so a file of any
// size costs one chunk of memory.
class FileSource {
 public:
  // Opens the caller's file: anything but a regular file is refused before a read could wait.
  explicit FileSource(const std::string& path) : path_(path), file_(open(path)) {
    total_ = file_.size();
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  std::uint64_t total() const { return total_; }

  // Fills `buf` from the current chunk, reading the next one when it is used up; `on_chunk`
  // hears of each chunk as it starts.
  std::size_t read(char* buf, std::size_t size, const std::function<void(std::size_t)>& on_chunk) {
    std::size_t written = 0;
    while (written < size) {
      if (offset_ == chunk_.size()) {
        try {
          chunk_ = file_.read_at(read_, kChunk);
        } catch (const base::CallerFileError& e) {
          throw base::Error("read " + path_, std::make_exception_ptr(base::Error(e.code().message())));
        }
        read_ += chunk_.size();
        offset_ = 0;
        if (chunk_.empty()) break;
        EVP_DigestUpdate(ctx_.get(), chunk_.data(), chunk_.size());
        on_chunk(chunk_.size());
      }
      std::size_t n = std::min(size - written, chunk_.size() - offset_);
      std::memcpy(buf + written, chunk_.data() + offset_, n);
      written += n;
      offset_ += n;
    }
    return written;
  }

  std::string sha256_hex() {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return base::to_hex(std::span<const std::uint8_t>(digest, len));
  }

 private:
  static base::CallerFile open(const std::string& path) {
    try {
      return base::CallerFile::open(path);
    } catch (const base::CallerFileError& e) {
      throw base::Error("read " + path, std::make_exception_ptr(base::Error(e.code().message())));
    }
  }

  std::string path_;
  base::CallerFile file_;
  std::uint64_t total_ = 0;
  std::uint64_t read_ = 0;
  std::string chunk_;
  std::size_t offset_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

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

  // Opening runs on the blocking pool; the body is then read chunk by chunk as it is sent.
  using Outcome = asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::shared_ptr<FileSource>, std::exception_ptr)>;
  auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor, 1);
  asio::post(*inner_->env.blocking, [outcome, path = local_path] {
    try {
      outcome->try_send(boost::system::error_code{}, std::make_shared<FileSource>(path), nullptr);
    } catch (...) {
      outcome->try_send(boost::system::error_code{}, nullptr, std::current_exception());
    }
  });
  auto [ec, file, failure] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  if (ec || !file) throw base::Error("open the upload body");
  const std::uint64_t total = file->total();
  if (progress) progress(0, total);

  // Each chunk the client starts counts whole, so the last call reports (total, total).
  auto handed = std::make_shared<std::uint64_t>(0);
  http::FormPart root;
  root.name = "root";
  root.data = "gcodes";
  http::FormPart part;
  part.name = "file";
  part.file_name = remote_name;
  part.content_type = "application/octet-stream";
  part.length = total;
  part.reader = [file, handed, progress, total](char* buf, std::size_t size) -> std::size_t {
    return file->read(buf, size, [&](std::size_t chunk) {
      *handed += chunk;
      if (progress) progress(*handed, total);
    });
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
  if (response->status >= 200 && response->status <= 299) co_return file->sha256_hex();
  throw base::Error("upload failed: " + http::status_text(response->status) + " " +
                    first_chars(response->body, 200));
}

}  // namespace printer::moonraker
