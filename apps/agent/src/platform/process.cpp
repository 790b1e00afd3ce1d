/*
 * Asks the system for the process's id and executable link, and lifts its soft descriptor limit.
 */
#include "platform/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void raise_open_file_limit() {
  rlimit limit{};
  // With the soft limit already at the hard one there is nothing to raise.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
