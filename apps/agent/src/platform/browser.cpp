#include "platform/browser.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

std::expected<void, std::string> open_browser(const std::string& url) {
  // The URL travels as one argv entry: no shell sees it, and a leading "-" cannot be taken for
  // an option because xdg-open takes none besides --help/--version, which no http(s) URL is.
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected("xdg-open: " + std::string(std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("xdg-open: " + std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return std::unexpected("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace platform
