// The adapter's one-off HTTP requests and the G-code upload, through the agent's HTTP client.
#include <sys/stat.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "printer/http_send.hpp"
#include "printer/moonraker.hpp"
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

// The upload body, one chunk read ahead on the blocking pool while the one before it is sent, and
// hashed there as it is read, so a file of any size costs two chunks of memory and an io thread
// never waits on the disk. A chunk not read yet pauses the transfer until its read is done.
class FileSource : public std::enable_shared_from_this<FileSource> {
 public:
  // Reads the first chunk of an open file; on the blocking pool.
  static std::shared_ptr<FileSource> over(std::shared_ptr<const base::CallerFile> file,
                                          asio::thread_pool& pool) {
    auto source = std::shared_ptr<FileSource>(new FileSource(std::move(file), pool));
    source->read_next();
    return source;
  }

  // Opens a caller's file by name (anything but a regular file is refused before a read could
  // wait), refused as "read <path>" with the system's reason as its cause.
  static base::CallerFile open_file(const std::string& path) {
    try {
      return base::CallerFile::open(path);
    } catch (const base::CallerFileError& e) {
      throw base::Error("read " + path, std::make_exception_ptr(base::Error(e.code().message())));
    }
  }

  std::uint64_t total() const { return total_; }

  // Fills `buf` from the current chunk, moving on to the chunk read ahead when it is used up;
  // `on_chunk` hears of each chunk as it starts. Returns http::kBodyPending when nothing is ready
  // yet; `resume` is called once the read ahead is done. On the transfer's io thread.
  std::size_t read(char* buf, std::size_t size, const http::Resume& resume,
                   const std::function<void(std::size_t)>& on_chunk) {
    std::size_t written = 0;
    while (written < size) {
      if (offset_ == chunk_.size()) {
        if (!take_next(resume)) return written > 0 ? written : http::kBodyPending;
        if (chunk_.empty()) break;
        on_chunk(chunk_.size());
      }
      std::size_t n = std::min(size - written, chunk_.size() - offset_);
      std::memcpy(buf + written, chunk_.data() + offset_, n);
      written += n;
      offset_ += n;
    }
    return written;
  }

  // Why the file could not be read to its end, once a read has failed; null until then.
  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Once every byte has been handed out.
  std::string sha256_hex() { return digest_.finish_hex(); }

 private:
  FileSource(std::shared_ptr<const base::CallerFile> file, asio::thread_pool& pool)
      : file_(std::move(file)), pool_(pool) {
    // The size now, at the upload's start: the file may have been opened well before.
    struct stat st {};
    total_ =
        ::fstat(file_->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : file_->size();
  }

  // Makes the chunk read ahead the current one and starts reading the next; false, with `resume`
  // kept for the read to call, when it has not arrived yet. A failed read is thrown here, where
  // its bytes were wanted.
  bool take_next(const http::Resume& resume) {
    if (taken_ >= total_) {
      chunk_.clear();
      offset_ = 0;
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      if (failure_) std::rethrow_exception(failure_);
      if (!next_) {
        waiting_ = resume;
        return false;
      }
      chunk_ = std::move(*next_);
      next_.reset();
    }
    offset_ = 0;
    taken_ += chunk_.size();
    // Past the size at opening the client asks for nothing more (a file that shrank fails its
    // read instead), so no read can touch the digest once it is taken.
    if (taken_ < total_) {
      asio::post(pool_, [self = shared_from_this()] { self->read_next(); });
    }
    return true;
  }

  // On the blocking pool, one read at a time.
  void read_next() {
    std::string chunk;
    std::exception_ptr failure;
    try {
      const std::uint64_t left = total_ - std::min(read_, total_);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      chunk = file_->read_at(read_, want);
      read_ += chunk.size();
      // The request declared the size at opening: a file cut short since can never fill it, and
      // the transfer must end now rather than wait for bytes that will not come.
      if (chunk.size() < want) {
        failure = std::make_exception_ptr(base::Error(fmt::format(
            "read {}: the file ended after {} of its {} bytes", file_->path(), read_, total_)));
      } else {
        digest_.update(chunk);
      }
    } catch (const base::CallerFileError& e) {
      failure = std::make_exception_ptr(base::Error(
          "read " + file_->path(), std::make_exception_ptr(base::Error(e.code().message()))));
    }
    http::Resume resume;
    {
      std::lock_guard lock(mutex_);
      if (failure) {
        failure_ = failure;
      } else {
        next_ = std::move(chunk);
      }
      resume = std::exchange(waiting_, {});
    }
    if (resume) resume();
  }

  std::shared_ptr<const base::CallerFile> file_;
  asio::thread_pool& pool_;
  std::uint64_t total_ = 0;
  base::Sha256 digest_;
  std::uint64_t read_ = 0;  // the pool's: where the next read starts

  std::mutex mutex_;
  std::optional<std::string> next_;
  std::exception_ptr failure_;
  http::Resume waiting_;

  std::string chunk_;  // the transfer's: the chunk being sent
  std::size_t offset_ = 0;
  std::uint64_t taken_ = 0;
};

// `work` on the blocking pool, its value or its exception handed back to the awaiting io thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F work) {
  using T = std::invoke_result_t<F&>;
  using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, T,
                                                              std::exception_ptr)>;
  auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor, 1);
  asio::post(pool, [outcome, work = std::move(work)]() mutable {
    try {
      outcome->try_send(boost::system::error_code{}, work(), nullptr);
    } catch (...) {
      outcome->try_send(boost::system::error_code{}, T{}, std::current_exception());
    }
  });
  auto [ec, value, failure] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  if (ec || !value) throw base::Error("open the upload body");
  co_return value;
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
  request.direct = true;
  if (auto header = auth_header(resolved)) {
    request.headers.push_back(http::Header{header->first, header->second});
  }
  co_return std::pair<std::string, http::Request>{std::move(url), std::move(request)};
}

asio::awaitable<std::string> MoonrakerAdapter::upload(std::string local_path,
                                                      std::string remote_name,
                                                      UploadProgress progress) const {
  // Named, not a temporary inside the co_await (a compiler fault destroys those twice).
  auto open = [path = std::move(local_path)] {
    return std::make_shared<const base::CallerFile>(FileSource::open_file(path));
  };
  auto file = co_await on_pool(*inner_->env.blocking, std::move(open));
  std::string digest =
      co_await upload(std::move(file), std::move(remote_name), std::move(progress));
  co_return digest;
}

asio::awaitable<std::string> MoonrakerAdapter::upload(std::shared_ptr<const base::CallerFile> body,
                                                      std::string remote_name,
                                                      UploadProgress progress) const {
  Snapshot target = copy_target(*inner_);
  auto resolved = co_await resolve(std::move(target.auth));
  std::string url = base_url(target.address) + "/server/files/upload";

  // Every read runs on the blocking pool; the body is read a chunk ahead of sending.
  auto first_chunk = [body = std::move(body), pool = inner_->env.blocking] {
    return FileSource::over(body, *pool);
  };
  auto file = co_await on_pool(*inner_->env.blocking, std::move(first_chunk));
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
  part.reader = [file, handed, progress, total](char* buf, std::size_t size,
                                                const http::Resume& resume) -> std::size_t {
    return file->read(buf, size, resume, [&](std::size_t chunk) {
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
    // The file's own failure says more than the transfer it ended.
    if (auto failure = file->failure()) std::rethrow_exception(failure);
    throw base::Error("upload to " + url,
                      std::make_exception_ptr(base::Error(response.error().message)));
  }
  if (response->status >= 200 && response->status <= 299) co_return file->sha256_hex();
  throw UploadRefused(http::status_text(response->status) + " " + first_chars(response->body, 200));
}

}  // namespace printer::moonraker
