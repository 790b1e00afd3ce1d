#pragma once
// The download client of one turn: the HTTP client the turn's link downloads share, its limits,
// and the rule that decides which peer addresses a download may connect to.
#include <functional>
#include <memory>

#include "assistant/download/link.hpp"
#include "http/client.hpp"

namespace boost::asio {
class io_context;
}

namespace assistant::download {

inline constexpr std::string_view kUserAgent = "VantrelRevazi-Assistant/0.1";
inline constexpr std::chrono::seconds kConnectTimeout{30};

// True for an address a download must not reach.
using AddressRule = std::function<bool(const http::PeerAddress&)>;

class DownloadClient {
 public:
  DownloadClient(boost::asio::io_context& io, DownloadLimits limits, AddressRule refused);

  http::Client& http() const { return *http_; }
  const DownloadLimits& limits() const { return limits_; }
  bool refused(const http::PeerAddress& address) const { return refused_(address); }

 private:
  std::unique_ptr<http::Client> http_;
  DownloadLimits limits_;
  AddressRule refused_;
};

// The agent's client: local, private and reserved addresses are refused on every connection.
std::shared_ptr<DownloadClient> build_client(boost::asio::io_context& io,
                                             const DownloadLimits& limits);

}  // namespace assistant::download
