#pragma once
// The limits of a turn's link downloads.
#include <chrono>
#include <cstdint>

namespace assistant::download {

struct DownloadLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::uint64_t max_bytes = 209715200;
  std::uint64_t max_redirects = 5;
  bool allow_http = false;
};

}  // namespace assistant::download
