#pragma once
// A measured run in a fresh process: this program again with "--child" and an operation, which
// prints its own peak resident size ("peak_kb N") and, when it knows it, its size before the work
// ("base_kb N"). Spawned, never forked: a forked child's peak would count the parent's pages (the
// generated inputs among them) until its exec.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace bench {

struct ChildRun {
  double seconds = 0;  // the child's wall time
  double peak_mb = 0;
  double growth_mb = 0;  // peak minus the resident size before the work, when the child said
  bool ok = false;       // exited 0 and reported its peak
};

inline ChildRun in_child(const std::vector<std::string>& op) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> argv{"/proc/self/exe", "--child"};
  argv.insert(argv.end(), op.begin(), op.end());
  auto spawned = platform::start_child(
      {.argv = std::move(argv), .out = platform::ChildStream::descriptor(fds[1])});
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    return {};
  }
  const pid_t pid = *spawned;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The child reports its own peak: its process, after exec, is all it counts.
  const auto peak = out.rfind("peak_kb ");
  if (peak != std::string::npos) r.peak_mb = std::stod(out.substr(peak + 8)) / 1024.0;
  if (auto base = out.rfind("base_kb "); base != std::string::npos) {
    r.growth_mb = r.peak_mb - std::stod(out.substr(base + 8)) / 1024.0;
  }
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && peak != std::string::npos;
  return r;
}

}  // namespace bench
