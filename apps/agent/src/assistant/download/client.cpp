/*
 * Builds the client for link downloads: build_client joins an HTTP client on the caller's
 * io_context to the limits and the rule that refuses local and private addresses.
 */
#include "assistant/download/client.hpp"

namespace assistant::download {

DownloadClient::DownloadClient(boost::asio::io_context& io, DownloadLimits limits,
                               AddressRule refused)
    : http_(std::make_unique<http::Client>(io)), limits_(limits), refused_(std::move(refused)) {}

std::shared_ptr<DownloadClient> build_client(boost::asio::io_context& io,
                                             const DownloadLimits& limits) {
  return std::make_shared<DownloadClient>(io, limits, &is_local_or_private);
}

}  // namespace assistant::download
