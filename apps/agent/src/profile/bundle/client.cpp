#include "profile/bundle/client.hpp"

#include <charconv>
#include <fstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/client.hpp"
#include "record/form.hpp"
#include "record/record.hpp"

namespace profile::bundle::client {

namespace {

http::Request get(const LumenClient& lumen, std::string url, std::uint64_t cap) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = lumen.timeout;
  request.connect_timeout = lumen.connect_timeout;
  request.max_body_bytes = cap;
  return request;
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

boost::asio::awaitable<std::expected<requests::SignedEnvelope, std::string>> fetch_document(
    const LumenClient& lumen, std::string_view path, std::string query, std::string_view name) {
  auto url = join(lumen.base_url, path);
  if (!url) co_return std::unexpected(url.error());
  if (!query.empty()) *url += "?" + query;
  auto response = co_await lumen.http->send(get(lumen, *url, kDocumentCap));
  if (!response) co_return std::unexpected(response.error().message);
  if (!ok_status(response->status)) {
    co_return std::unexpected(std::string(name) + " HTTP " + http::status_text(response->status));
  }
  auto envelope = record::from_text<requests::SignedEnvelope>(response->body);
  if (!envelope) {
    co_return std::unexpected("parse " + std::string(name) + ": " + envelope.error().text());
  }
  co_return std::move(*envelope);
}

std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::string, std::string> join(std::string_view base, std::string_view relative) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return std::unexpected(b.error().message());
  auto r = boost::urls::parse_relative_ref(relative);
  if (!r) return std::unexpected(r.error().message());
  boost::urls::url out(*b);
  if (auto resolved = out.resolve(*r); !resolved) {
    return std::unexpected(resolved.error().message());
  }
  return std::string(out.buffer());
}

std::string installed_query(const InstalledPairs& installed) {
  if (installed.empty()) return {};
  std::string value;
  for (const auto& [vendor, version] : installed) {
    if (!value.empty()) value += ',';
    value += vendor + ":" + version;
  }
  return record::form_pair("installed", value);
}

boost::asio::awaitable<std::expected<requests::SignedEnvelope, std::string>> fetch_keys(
    const LumenClient& lumen) {
  auto result = co_await fetch_document(lumen, "profiles/v1/keys", {}, "/keys");
  co_return result;
}

boost::asio::awaitable<std::expected<requests::SignedEnvelope, std::string>> fetch_index(
    const LumenClient& lumen, InstalledPairs installed) {
  auto result =
      co_await fetch_document(lumen, "profiles/v1/index", installed_query(installed), "/index");
  co_return result;
}

boost::asio::awaitable<std::expected<void, BundleError>> download_bundle(const LumenClient& lumen,
                                                                         std::string url,
                                                                         std::filesystem::path file,
                                                                         std::uint64_t cap) {
  // The callbacks run on an io thread one at a time; this state outlives the transfer.
  struct Progress {
    int status = 0;
    std::optional<BundleError> failure;
    std::ofstream out;
    std::uint64_t total = 0;
  };
  auto progress = std::make_shared<Progress>();
  http::Request request = get(lumen, url, 0);
  request.on_head = [progress, cap, file](const http::ResponseHead& head) {
    progress->status = head.status;
    if (!ok_status(head.status)) return false;
    if (auto length = content_length(head); length && *length > cap) {
      progress->failure = BundleError::tarball_invalid(
          "size cap " + std::to_string(cap) + " < content-length " + std::to_string(*length));
      return false;
    }
    progress->out.open(file, std::ios::binary | std::ios::trunc);
    if (!progress->out) {
      progress->failure = BundleError::io(file.string() + ": cannot create the file");
      return false;
    }
    return true;
  };
  request.on_body = [progress, cap, file](std::string_view piece) {
    progress->total += piece.size();
    if (progress->total > cap) {
      progress->failure = BundleError::tarball_invalid("size cap " + std::to_string(cap) +
                                                       " exceeded mid-download");
      return false;
    }
    progress->out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!progress->out) {
      progress->failure = BundleError::io(file.string() + ": write failed");
      return false;
    }
    return true;
  };
  auto response = co_await lumen.http->send(std::move(request));
  if (progress->failure) co_return std::unexpected(*progress->failure);
  if (progress->status != 0 && !ok_status(progress->status)) {
    co_return std::unexpected(
        BundleError::io("bundle HTTP " + http::status_text(progress->status)));
  }
  if (!response) co_return std::unexpected(BundleError::io(response.error().message));
  if (!progress->out.is_open()) progress->out.open(file, std::ios::binary | std::ios::trunc);
  progress->out.flush();
  progress->out.close();
  if (progress->out.fail())
    co_return std::unexpected(BundleError::io(file.string() + ": close failed"));
  co_return std::expected<void, BundleError>{};
}

boost::asio::awaitable<std::expected<std::string, BundleError>> fetch_sig(const LumenClient& lumen,
                                                                          std::string url) {
  auto response = co_await lumen.http->send(get(lumen, url, kSignatureCap));
  if (!response) co_return std::unexpected(BundleError::io(response.error().message));
  if (!ok_status(response->status)) {
    co_return std::unexpected(
        BundleError::signature_invalid("sig HTTP " + http::status_text(response->status)));
  }
  co_return std::move(response->body);
}

}  // namespace profile::bundle::client
