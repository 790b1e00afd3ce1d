/*
 * Downloads one link into the assistant's downloads folder and passes the stored file to the
 * intake. download_link sets the byte limit, fetch streams the body through BodyStream into a
 * DownloadTemp, and the file is then flushed, closed, sniffed for its kind and renamed by
 * store_download into a folder named after its hash. Callbacks return false to stop a transfer and
 * leave the reason in a variable that fetch reads once send has returned. The temporary file and
 * the stream state live in download_link, so they outlast each request that refers to them.
 */
#include "assistant/download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "assistant/download/client.hpp"
#include "assistant/download/names.hpp"
#include "assistant/download/sniff.hpp"
#include "assistant/intake/file.hpp"
#include "base/atomic_file.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"

namespace assistant::download {

namespace {

namespace fs = std::filesystem;
using Step = core::AssistantStepState;

// The head kept for recognising the content: take tests it for HTML once it is full, and
// sniff_kind reads it after the transfer.
constexpr std::size_t kHeadBytes = 4096;

// Must be called straight after the failing system call, before anything else can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// The temporary file of one download: removed when the download ends without storing it,
// whether it failed or was abandoned half-way.
struct DownloadTemp {
  // An empty path means there is no file to remove, and an fd of -1 none to close. Whoever closes
  // or renames the file resets the matching field. Copying is forbidden because two owners would
  // close and remove the same file.
  fs::path path;
  int fd = -1;
  DownloadTemp() = default;
  DownloadTemp(const DownloadTemp&) = delete;
  DownloadTemp& operator=(const DownloadTemp&) = delete;
  ~DownloadTemp() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

// Fills temp only on success, so a failed call leaves its destructor nothing to do.
std::expected<void, LinkError> create_download_temp(const fs::path& dir, DownloadTemp& temp) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Private whatever the process umask: downloads are the user's files, not the machine's.
  if (auto ec = base::try_create_directories(dir, 0700)) return std::unexpected(storage_error(ec));
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint8_t raw[6];
    base::random_bytes(raw);
    std::string name = ".tmp";
    // Each byte picks one of 62 characters: 200 gives index 14, the letter O. A clash with an
    // existing name merely costs another attempt.
    for (std::uint8_t b : raw) name += kChars[b % kChars.size()];
    fs::path candidate = dir / name;
    // O_EXCL makes the call fail if the name already exists, so no other download's file is ever
    // opened or truncated. O_CLOEXEC keeps the descriptor out of programs the agent starts.
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      temp.fd = fd;
      temp.path = std::move(candidate);
      return {};
    }
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way again.
    if (errno != EEXIST) return std::unexpected(storage_error(errno_code()));
  }
  return std::unexpected(storage_error(std::make_error_code(std::errc::file_exists)));
}

// What the body callback keeps while the body streams to the temporary file.
struct BodyStream {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  std::string head;
  base::Sha256 digest;
  DownloadTemp* temp = nullptr;
  std::optional<LinkError> error;

  // Returns false to end the transfer, with the reason in error. The size is counted and tested
  // before anything is written, so the file never grows past limit; a body of exactly limit bytes
  // is accepted.
  bool take(std::string_view piece) {
    received += piece.size();
    if (received > limit) return stop(LinkError::too_large());
    if (head.size() < kHeadBytes) {
      const std::size_t room = kHeadBytes - head.size();
      head.append(piece.substr(0, room));
      // True at most once, when the head fills up: pieces of 3000 and 3000 bytes add 3000 and then
      // 1096. A body shorter than 4096 bytes never gets here and is judged by sniff_kind at the
      // end.
      if (head.size() == kHeadBytes && looks_like_html(head)) {
        return stop(LinkError::not_a_model());
      }
    }
    digest.update(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(temp->fd, piece.data(), piece.size());
      // A signal interrupted the call before it wrote anything, so the same piece is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return stop(storage_error(errno_code()));
      // Without this, a write that accepts nothing would repeat forever.
      if (n == 0) return stop(storage_error(std::make_error_code(std::errc::no_space_on_device)));
      // write may take only part of a piece; the loop goes on with the rest.
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool stop(LinkError e) {
    // The first reason wins; a later one does not replace it.
    if (!error) error = std::move(e);
    return false;
  }
};

// Other 3xx answers, such as 304, are not followed and go through the same checks as a normal
// response.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A missing, malformed or overflowing length counts as unknown; the limit is then enforced only by
// the counting in take.
std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::string_view extension_for(sniff::DownloadKind kind, boost::urls::url_view naming) {
  switch (kind) {
    // A 3MF file is itself a zip archive, so when the bytes say no more than zip, the extension in
    // the URL decides.
    case sniff::DownloadKind::Zip: return has_extension(naming, "3mf") ? "3mf" : "zip";
    case sniff::DownloadKind::ThreeMf: return "3mf";
    case sniff::DownloadKind::Step: return "step";
    case sniff::DownloadKind::Stl: return "stl";
  }
  return "stl";
}

struct Fetched {
  boost::urls::url final_url;
};

// Fetches the link into the temporary file, following and testing redirects; the body's bytes
// are counted, hashed and kept in the head on the way.
boost::asio::awaitable<std::expected<Fetched, LinkError>> fetch(const DownloadClient& client,
                                                                boost::urls::url_view requested,
                                                                const fs::path& downloads,
                                                                DownloadTemp& temp,
                                                                BodyStream& body) {
  const DownloadLimits& limits = client.limits();
  // One deadline covers the whole chain of redirects. With 60 seconds allowed and 45 spent on the
  // first request, the next one gets 15.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  boost::urls::url current(requested);
  std::uint64_t chain = 1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::unexpected(LinkError::http("timed out"));
    http::Request request;
    request.url = std::string(current.buffer());
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.timeout = left;
    request.connect_timeout = kConnectTimeout;
    const DownloadClient* checker = &client;
    // Judges the address actually connected to, not the host in the URL, so a public name that
    // resolves to a private address is refused as well, also after a redirect.
    request.on_connect = [checker](const http::PeerAddress& a) -> std::optional<http::Error> {
      if (!checker->refused(a)) return std::nullopt;
      http::Error refused{http::ErrorKind::Connect, std::string(kPrivateAddressText)};
      refused.cause = LinkError::http(std::string(kPrivateAddressText));
      return refused;
    };
    // Declared inside the loop so that each request starts without the previous one's redirect or
    // error.
    std::optional<std::string> location;
    std::optional<LinkError> head_error;
    // The order matters: redirects, blocked pages and oversized bodies are settled before the
    // temporary file is created, so none of them leaves a file behind. A redirect status without a
    // location header is treated as an ordinary response.
    request.on_head = [&](const http::ResponseHead& head) {
      if (is_redirect_status(head.status)) {
        if (auto l = head.header("location")) {
          location = std::string(*l);
          return false;
        }
      }
      if (auto blocked = is_blocked(head)) {
        head_error = std::move(*blocked);
        return false;
      }
      // Saves the transfer when the server announces too much. The header is only a claim, so take
      // still counts the bytes that arrive.
      if (auto length = content_length(head); length && *length > body.limit) {
        head_error = LinkError::too_large();
        return false;
      }
      if (auto created = create_download_temp(downloads, temp); !created) {
        head_error = created.error();
        return false;
      }
      body.temp = &temp;
      return true;
    };
    request.on_body = [&body](std::string_view piece) { return body.take(piece); };
    auto result = co_await client.http().send(std::move(request));
    // The callbacks' own reasons are looked at before result, so a stop they asked for is reported
    // by its cause and not as a general transfer error.
    if (location) {
      auto ref = boost::urls::parse_uri_reference(*location);
      boost::urls::url target;
      // A location may be relative: "/files/a.stl" keeps the scheme and host of the current URL.
      // That URL must therefore stay unchanged until the target is resolved.
      if (!ref || !boost::urls::resolve(current, *ref, target)) {
        co_return std::unexpected(
            LinkError::http("request failed: the redirect target is not a URL"));
      }
      // chain counts requests, starting at 1. With a limit of 3, redirects are followed at chain
      // 1, 2 and 3, and the fourth is refused; a limit of 0 refuses the first.
      if (chain > limits.max_redirects) {
        co_return std::unexpected(
            LinkError::http(fmt::format("too many redirects (limit {})", limits.max_redirects)));
      }
      // Each target must pass the URL check before it is requested, so a redirect cannot lead from
      // https to plain http unless the limits allow it.
      if (auto refused = check_url(target, limits.allow_http)) co_return std::unexpected(*refused);
      target.remove_fragment();
      current = std::move(target);
      ++chain;
      continue;
    }
    if (head_error) co_return std::unexpected(std::move(*head_error));
    if (body.error) co_return std::unexpected(std::move(*body.error));
    if (!result) co_return std::unexpected(classify_error(result.error()));
    if (!body.temp) {
      // An empty body never reached the head callback's file: make it now.
      if (auto created = create_download_temp(downloads, temp); !created) {
        co_return std::unexpected(created.error());
      }
      body.temp = &temp;
    }
    co_return Fetched{std::move(current)};
  }
}

// Expects a file already flushed and closed. The folder comes from the content's hash, so the same
// bytes under the same name land on the same path and replace the earlier copy.
std::expected<fs::path, LinkError> store_download(DownloadTemp& temp, const fs::path& downloads,
                                                  std::string_view hex16, const std::string& name) {
  // The name is cleaned, but a stored path must never leave the downloads folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(LinkError::storage("the file name is not allowed"));
  }
  const fs::path folder = downloads / std::string(hex16);
  // Asked before the folder is created, since afterwards the answer would always be yes; it
  // decides whether the parent folder needs flushing too.
  const bool new_folder = !fs::is_directory(folder);
  std::error_code ec = base::try_create_directories(folder, 0700);
  if (ec) return std::unexpected(storage_error(ec));
  fs::path target = folder / name;
  fs::rename(temp.path, target, ec);
  if (ec) return std::unexpected(storage_error(ec));
  // The old name no longer belongs to this download, so the destructor must not remove whatever
  // may carry it later.
  temp.path.clear();
  // A download acknowledged survives a power cut: its bytes were flushed before the rename, and
  // the rename (and the folder it went into) are flushed now.
  if (auto synced = base::sync_folder(folder)) return std::unexpected(storage_error(synced));
  if (new_folder) {
    if (auto synced = base::sync_folder(downloads)) return std::unexpected(storage_error(synced));
  }
  return target;
}

}  // namespace

// Returns nothing: the outcome goes into state as a noted limit, a failure or the file taken in.
// link_text and url are only views, so the caller must keep their text alive until the coroutine
// ends.
boost::asio::awaitable<void> download_link(std::string_view link_text, boost::urls::url_view url,
                                           const intake::IntakeContext& context,
                                           intake::IntakeState& state) {
  const std::string label = link_label(url);
  if (state.bytes_used >= state.max_cache_bytes) {
    intake::note_limit(state, label, intake::LimitKind::CacheSize);
    co_return;
  }
  context.step("download", core::AssistantStepState::Running, label);
  const DownloadClient& client = *context.download_client;
  const DownloadLimits& limits = *context.download_limits;
  const fs::path downloads = context.assistant_dir / "downloads";
  const std::uint64_t free_budget = intake::remaining_bytes(state);

  DownloadTemp temp;
  BodyStream body;
  // The tighter bound applies: with 30 MB left in the cache and 100 MB allowed per download, the
  // body may have 30 MB.
  body.limit = std::min(free_budget, limits.max_bytes);

  // Kept in a named variable because a coroutine lambda reads its captures from the lambda object,
  // which must outlive the await.
  auto attempt = [&]() -> boost::asio::awaitable<std::expected<fs::path, LinkError>> {
    if (auto refused = check_url(url, limits.allow_http);
        refused && refused->kind() == LinkError::Kind::NotHttps) {
      co_return std::unexpected(*refused);
    }
    auto fetched = co_await fetch(client, url, downloads, temp, body);
    if (!fetched) co_return std::unexpected(fetched.error());
    const boost::urls::url_view naming = naming_url(url, fetched->final_url);
    // Flushed before it is renamed into place, so that the name never stands for lost bytes.
    std::error_code closed;
    if (::fsync(temp.fd) != 0) closed = errno_code();
    // Closed even when the flush failed, and the earlier error is the one reported.
    if (::close(temp.fd) != 0 && !closed) closed = errno_code();
    // Otherwise the destructor would close the number again, which might by then belong to another
    // file.
    temp.fd = -1;
    if (closed) co_return std::unexpected(storage_error(closed));
    auto kind = sniff::sniff_kind(body.head, body.received);
    if (!kind) co_return std::unexpected(kind.error());
    const std::string hex = body.digest.finish_hex();
    const std::string name = stored_file_name(file_stem(naming), extension_for(*kind, naming));
    co_return store_download(temp, downloads, std::string_view(hex).substr(0, 16), name);
  };
  auto stored = co_await attempt();

  if (!stored) {
    context.step("download", core::AssistantStepState::Failed, label);
    const LinkError& error = stored.error();
    // Too large only because the cache was nearly full is a cache limit, not a fault of the link:
    // 50 MB with 30 left of 100 allowed is noted as a limit, while 150 MB with 200 left is a
    // failure.
    if (error.kind() == LinkError::Kind::TooLarge && free_budget < limits.max_bytes) {
      intake::note_limit(state, label, intake::LimitKind::CacheSize);
    } else {
      state.failures.push_back(link_failure(link_text, label, error, limits));
    }
    co_return;
  }
  context.step("download", core::AssistantStepState::Done, label);
  std::error_code ec;
  const auto size = fs::file_size(*stored, ec);
  // Counted before the file is taken in, so the intake already sees the reduced budget. If the
  // size cannot be read, nothing is added.
  state.bytes_used = intake::saturating_add(state.bytes_used, ec ? 0 : size);
  co_await intake::take_in_file(*stored, std::string(link_text), context, state);
}

}  // namespace assistant::download
