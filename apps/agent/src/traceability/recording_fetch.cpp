/*
 * Downloads the encrypted stream into a descriptor and accepts it only at exactly the expected
 * length. The client calls on_head and then on_body for the arriving pieces; both record their
 * reason in a shared Progress before returning false to stop the transfer. After the send,
 * fetch_stream reads that reason first, then the client's own error, and last checks for a short
 * body.
 */
#include "traceability/recording_fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "http/client.hpp"

namespace traceability::recording {
namespace {

constexpr std::chrono::seconds kStorageTimeout{300};

// Maps the error kind to fixed text, so nothing from the client's error, such as the address, gets
// into the message.
std::string_view fetch_kind_text(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::InvalidRequest: return "the storage request is not valid";
    case http::ErrorKind::Connect: return "the storage could not be reached";
    case http::ErrorKind::Timeout: return "the storage timed out";
    case http::ErrorKind::Tls: return "the storage's certificate was refused";
    case http::ErrorKind::Aborted: return "the storage download was stopped";
    case http::ErrorKind::TooLarge: return "Recording exceeds declared size";
    case http::ErrorKind::Other: return "the storage download failed";
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "the storage download failed";
}

}  // namespace

// The address is taken by value because the coroutine may outlive the caller's string. The io
// context and fd are only borrowed and must stay valid until it completes.
boost::asio::awaitable<std::expected<void, std::string>> fetch_stream(boost::asio::io_context& io,
                                                                      std::string url,
                                                                      std::uint64_t expected_length,
                                                                      int fd) {
  // Shared with the callbacks, which run on an io thread while this frame waits.
  struct Progress {
    // Counts pieces written in full and never exceeds expected_length.
    std::uint64_t received = 0;
    std::optional<std::string> failure;
  };
  auto progress = std::make_shared<Progress>();

  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kStorageTimeout;
  request.max_redirects = 0;
  // A declared length over the grant fails before any byte is read.
  request.max_body_bytes = expected_length;
  request.on_head = [progress](const http::ResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) {
      progress->failure = "Storage redirected";
      return false;
    }
    return true;
  };
  request.on_body = [progress, expected_length, fd](std::string_view piece) {
    // Subtracting avoids overflow and cannot wrap, as received never passes the limit. With 41
    // expected and 40 received, a piece of 2 is refused whole, before any of it is written.
    if (piece.size() > expected_length - progress->received) {
      progress->failure = "Recording exceeds declared size";
      return false;
    }
    // Local file writes into the page cache: short, and each piece is at most the client's
    // 64 KiB buffer.
    const char* data = piece.data();
    std::size_t left = piece.size();
    while (left > 0) {
      // A write may take only part of the piece, so the loop goes on from where it stopped; an
      // interrupted call is repeated.
      const ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        progress->failure = std::string("writing the stream: ") + std::strerror(errno);
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    progress->received += piece.size();
    return true;
  };

  http::Client client(io);
  auto response = co_await client.send(std::move(request));
  // Checked before the response, because a stop requested by a callback may reach here as a
  // general client error that hides the real reason.
  if (progress->failure) co_return std::unexpected(*progress->failure);
  if (!response) co_return std::unexpected(std::string(fetch_kind_text(response.error().kind)));
  // Too many bytes were already refused in on_body, so only a shortfall is left to detect.
  if (progress->received < expected_length) {
    co_return std::unexpected(std::string("Truncated recording"));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace traceability::recording
