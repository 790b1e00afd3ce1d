#include "platform/browser.hpp"

#include <sys/wait.h>

#include "platform/child_process.hpp"

namespace platform {

std::expected<void, std::string> open_browser(const std::string& url) {
  // The URL travels as one argv entry: no shell sees it, and a leading "-" cannot be taken for
  // an option because xdg-open takes none besides --help/--version, which no http(s) URL is.
  auto status = run_child(ChildSpec{.argv = {"xdg-open", url}});
  if (!status) return std::unexpected("xdg-open: " + status.error().message());
  if (exited_cleanly(*status)) return {};
  if (WIFEXITED(*status)) {
    return std::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(*status)));
  }
  return std::unexpected("xdg-open ended by signal " + std::to_string(WTERMSIG(*status)));
}

}  // namespace platform
