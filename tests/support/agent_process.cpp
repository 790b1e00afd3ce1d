/*
 * Runs a child process for tests and collects what it writes, with helpers for temporary folders
 * and environments. The constructor starts the child on two pipes, and one thread per pipe appends
 * the bytes to shared strings under a mutex, signalling a condition variable. Waiting for a log
 * line scans the collected stderr, while waiting for the exit reaps the child and joins both
 * threads, so the texts are complete once an exit status has been returned.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/child_process.hpp"

extern char** environ;

namespace support {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters in place, so it needs a mutable string.
  std::string pattern = (fs::temp_directory_path() / "agent-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> agent_env(const TempDir& dir) {
  return {{"XDG_DATA_HOME", dir.path().string()},
          {"REVAZI_IDEX_DUAL_EXTRUDER_ENABLED", ""},
          {"VANTREL_AGENT_LOG", ""}};
}

fs::path data_folder(const TempDir& dir) { return dir.path() / "Vantrel Ruridu"; }

// The mutex guards the strings, the scan position and the closed flags, which the reader threads
// share with the caller. The status is read and set without it, by the caller's side only.
struct AgentProcess::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  std::size_t err_scanned = 0;
  bool out_closed = false, err_closed = false;
  std::optional<int> status;
  std::thread out_reader, err_reader;
};

namespace {

// Lays the changes over this process's own environment; an empty value removes the variable
// instead of setting it to nothing. Only the first '=' splits an entry, so "A=b=c" is key "A" with
// value "b=c".
std::vector<std::string> make_env(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

AgentProcess::AgentProcess(const fs::path& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = platform::start_child({.argv = std::move(argv),
                                        .env = make_env(env),
                                        .out = platform::ChildStream::descriptor(out_pipe[1]),
                                        .err = platform::ChildStream::descriptor(err_pipe[1])});
  if (!started)
    throw std::runtime_error("starting " + binary.string() + ": " + started.error().message());
  // The write ends are closed here once the child has them: a copy left open in this process would
  // keep the readers from ever seeing end of file.
  pid_ = *started;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto reader = [this](int fd, std::string Impl::*target, bool Impl::*closed) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(impl_->mutex);
      // End of file and a read error both count as closed, and waiters are woken so that they stop
      // waiting for more.
      if (n <= 0) {
        impl_.get()->*closed = true;
        impl_->changed.notify_all();
        break;
      }
      (impl_.get()->*target).append(buf, static_cast<std::size_t>(n));
      impl_->changed.notify_all();
    }
    ::close(fd);
  };
  impl_->out_reader = std::thread(reader, out_pipe[0], &Impl::out, &Impl::out_closed);
  impl_->err_reader = std::thread(reader, err_pipe[0], &Impl::err, &Impl::err_closed);
}

AgentProcess::~AgentProcess() {
  // A recorded status means the child is already reaped and its pid may belong to another process,
  // so no signal is sent then.
  if (!impl_->status) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

// The scan position outlives the call, so lines passed over are not looked at again: after waiting
// for a later message, an earlier one is no longer found.
std::optional<nlohmann::json> AgentProcess::wait_for_log(const std::string& message,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // Look at every complete line not scanned yet.
    for (;;) {
      // With "ab\ncd" and position 0, the line is "ab" and the position becomes 3; "cd" stays
      // until its newline arrives.
      auto nl = impl_->err.find('\n', impl_->err_scanned);
      if (nl == std::string::npos) break;
      std::string line = impl_->err.substr(impl_->err_scanned, nl - impl_->err_scanned);
      impl_->err_scanned = nl + 1;
      // Parsing without exceptions turns plain text into a discarded value, which is not an object
      // and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("fields") && j["fields"].value("message", "") == message) {
        return j;
      }
    }
    // Tested after the scan, so the last lines before the pipe closed still count.
    if (impl_->err_closed) return std::nullopt;
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

void AgentProcess::signal(int signo) { ::kill(pid_, signo); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (impl_->status) return impl_->status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process's descriptor turns readable when it exits: the wait ends with the exit itself.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      if (exit_fd >= 0) ::close(exit_fd);
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the readers reach the end of both pipes.
      if (impl_->out_reader.joinable()) impl_->out_reader.join();
      if (impl_->err_reader.joinable()) impl_->err_reader.join();
      return impl_->status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      if (exit_fd >= 0) ::close(exit_fd);
      return std::nullopt;
    }
    // Comes after waitpid, so a child that has already ended gives its status even without a
    // descriptor.
    if (exit_fd < 0) throw std::runtime_error("pidfd_open failed: " + std::to_string(errno));
    // The remaining time was cut to whole milliseconds; the added one keeps poll from waking just
    // before the deadline.
    pollfd p{exit_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

std::string AgentProcess::stderr_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

std::string AgentProcess::stdout_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

// Throws if the child outlives the timeout; the destructor of the local process then kills it.
RunResult run_agent_to_end(const fs::path& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds timeout) {
  AgentProcess p(binary, args, env);
  auto status = p.wait_exit(timeout);
  if (!status) throw std::runtime_error("agent did not end in time");
  return {*status, p.stdout_text(), p.stderr_text()};
}

}  // namespace support
