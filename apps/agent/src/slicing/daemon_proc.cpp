/*
 * Locates the daemon's executable, starts it with both output streams on pipes, and waits until a
 * line on stdout gives its port and token. Two pump coroutines, one for each pipe, share a State
 * with the DaemonProcess: the stdout pump sets the ready details and cancels a timer to wake
 * spawn, while the stderr pump keeps the last lines for error texts. spawn returns a process only
 * once the ready details are set, and every failure after the start releases the DaemonProcess,
 * which kills the group. shutdown asks for a gentle end first and is to be awaited before the
 * release.
 */
#include "slicing/daemon_proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/slice_dir.hpp"
#include "base/spawn.hpp"
#include "platform/child_process.hpp"

namespace slicing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const base::log::Logger kDaemonLog{"agent_daemon"};

// Splits at runs of whitespace, so leading, trailing and repeated spaces yield no empty words. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::is_ascii_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !base::is_ascii_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts one leading '+' and then one to five digits: "+8080" gives 8080, while "65536", "80a"
// and the six digits of "000080" give nothing. The length limit keeps n at 99999 or less, so the
// sum can't overflow before the range check.
std::optional<std::uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// Shared by the DaemonProcess and both pumps, so a pump still reading when the process object goes
// away keeps valid pipes and fields. The mutex covers the tail alone; ready and stdout_ended are
// used without a lock by coroutines started on the one executor given here.
struct DaemonProcess::State {
  explicit State(asio::any_io_executor ex) : wake(ex), out(ex), err(ex) {}
  pid_t pid = -1;
  bool reaped = false;
  asio::steady_timer wake;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::optional<ReadyInfo> ready;
  bool stdout_ended = false;
  mutable std::mutex tail_mutex;
  std::deque<std::string> tail;

  // A negative pid addresses the whole process group, which works because the child is started as
  // leader of its own. The guard matters twice: an unset pid of -1 would turn into process 1, and
  // after reaping the system may give the number to someone else.
  void kill_group(int sig) {
    if (pid > 0 && !reaped) ::kill(-pid, sig);
  }
  // Polls without blocking and returns true when there is nothing left to wait for, which includes
  // a child that was never started. ECHILD counts as reaped, since no such child remains to be
  // collected.
  bool try_reap() {
    if (pid <= 0 || reaped) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

std::string StartError::text() const {
  switch (kind) {
    case Kind::NotFound: {
      std::string s = "daemon binary not found; looked at: ";
      for (std::size_t i = 0; i < tried.size(); ++i) {
        if (i) s += ", ";
        s += tried[i].string();
      }
      return s;
    }
    case Kind::Spawn: return "failed to spawn daemon " + detail;
    case Kind::Exited: return "daemon exited before it was ready: " + detail;
    case Kind::NotReady:
      return fmt::format("daemon did not report READY within {}s", waited.count());
  }
  return {};
}

// Lists the paths in order of preference, whether or not they exist. Level 1 is the executable's
// own folder and each further level is one parent up. For /w/apps/agent/build/bin/agent, level 1
// is /w/apps/agent/build/bin, level 4 is /w/apps and level 6 is the root, which makes five
// candidates: one beside the agent, then release before debug under levels 4 and 6. For
// /opt/bin/agent, levels 4 and 6 don't exist and only the first candidate is left.
std::vector<fs::path> daemon_candidates(const fs::path& agent_exe) {
  std::vector<fs::path> levels;  // A1, A2, ...
  fs::path p = agent_exe.parent_path();
  while (!p.empty()) {
    levels.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  // A level beyond the root is absent.
  auto level = [&](std::size_t n) -> std::optional<fs::path> {
    if (n == 0 || n > levels.size()) return std::nullopt;
    if (n > 1 && levels[n - 2] == levels[n - 2].root_path()) return std::nullopt;
    return levels[n - 1];
  };
  std::vector<fs::path> out;
  const std::string name(kDaemonFileName);
  if (auto a1 = level(1)) out.push_back(*a1 / name);
  if (level(3)) {
    for (std::size_t n : {4u, 6u}) {
      if (auto base = level(n)) {
        fs::path b = *base / name;
        out.push_back(b / "target" / "release" / name);
        out.push_back(b / "target" / "debug" / name);
      }
    }
  }
  return out;
}

std::expected<fs::path, StartError> first_existing(const fs::path& agent_exe) {
  auto candidates = daemon_candidates(agent_exe);
  for (const auto& c : candidates) {
    // With an error code, exists does not throw; a path that can't be examined counts as absent
    // and the search goes on.
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  return std::unexpected(StartError{StartError::Kind::NotFound, candidates});
}

std::expected<fs::path, StartError> find_daemon_binary() {
  if (const char* env = std::getenv("VANTREL_DAEMON_PATH"); env != nullptr && env[0] != '\0') {
    fs::path p = env;
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    // An override that doesn't exist is an error at once, with no fall back to the candidates, so
    // a mistyped path shows up in the error text.
    return std::unexpected(StartError{StartError::Kind::NotFound, {p}});
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(StartError{StartError::Kind::NotFound, {}});
  return first_existing(self);
}

// Text before "READY " is skipped, and the words after it may come in any order, with unknown ones
// ignored. "READY port=4100 token=ab" gives port 4100 and token "ab". The last port word decides,
// even a malformed one: "port=1 port=x" leaves no port, and the line is refused.
std::optional<ReadyInfo> parse_ready_line(std::string_view line) {
  auto at = line.find("READY ");
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  for (auto w : words(line.substr(at + 6))) {
    if (w.starts_with("port="))
      port = parse_port(w.substr(5));
    else if (w.size() >= 6 && w.starts_with("token="))
      token = std::string(w.substr(6));
  }
  if (!port || !token) return std::nullopt;
  return ReadyInfo{*port, *token};
}

// Matches "token=" anywhere, also inside a longer word, and replaces up to the next whitespace:
// "token=ab x" becomes "token=<redacted> x". An empty value is left as it stands.
std::string redact_ready_line(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    auto at = line.find("token=", i);
    if (at == std::string_view::npos) break;
    out.append(line.substr(i, at + 6 - i));
    std::size_t j = at + 6;
    while (j < line.size() && !base::is_ascii_space(line[j])) ++j;
    if (j > at + 6) out += "<redacted>";
    i = j;
  }
  out.append(line.substr(std::min(i, line.size())));
  return out;
}

namespace {

// Reads one pipe line by line until it ends or fails. Reading goes on after the ready line,
// because a pipe nobody drains fills up and would block the daemon's writes. A line that doesn't
// fit the buffer's 1 MiB ends the loop like a closed pipe.
asio::awaitable<void> pump(std::shared_ptr<DaemonProcess::State> s, bool is_stdout) {
  auto& pipe = is_stdout ? s->out : s->err;
  asio::streambuf buf(1 << 20);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(pipe, buf, '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The token must not reach the log, whatever line carries it.
    kDaemonLog.debug(redact_ready_line(line));
    if (is_stdout) {
      // Only the first valid ready line counts; later ones are logged but change nothing.
      if (!s->ready) {
        if (auto info = parse_ready_line(line)) {
          s->ready = std::move(*info);
          s->wake.cancel();
        }
      }
    } else {
      std::lock_guard lock(s->tail_mutex);
      // Holds 20 lines at most: the 21st pushes out the first.
      if (s->tail.size() == 20) s->tail.pop_front();
      s->tail.push_back(std::move(line));
    }
  }
  if (is_stdout) {
    s->stdout_ended = true;
    s->wake.cancel();
  }
}

}  // namespace

DaemonProcess::DaemonProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

DaemonProcess::~DaemonProcess() {
  if (!state_) return;
  // The kill comes before the blocking wait, which would otherwise last as long as the daemon
  // chose to run. The work folders come last, once the daemon has been reaped.
  state_->kill_group(SIGKILL);
  if (state_->pid > 0 && !state_->reaped) {
    int status = 0;
    ::waitpid(state_->pid, &status, 0);
    state_->reaped = true;
  }
  // A daemon killed (a cancel, the agent's stop) had no time to remove its work folder; dead,
  // it holds it no longer.
  if (state_->pid > 0) base::remove_unheld_work_folders(base::slice_dir_path());
}

// Relies on spawn, which hands out a process only after ready is set; the optional is not checked
// here.
const ReadyInfo& DaemonProcess::ready() const { return *state_->ready; }
int DaemonProcess::pid() const { return state_->pid; }
void DaemonProcess::kill_group_now() { state_->kill_group(SIGKILL); }

std::string DaemonProcess::stderr_tail() const {
  std::lock_guard lock(state_->tail_mutex);
  std::string s;
  for (const auto& l : state_->tail) {
    if (!s.empty()) s += '\n';
    s += l;
  }
  return s;
}

asio::awaitable<std::expected<std::unique_ptr<DaemonProcess>, StartError>> DaemonProcess::spawn(
    fs::path exe, std::chrono::seconds limit) {
  base::TaskExecutor ex = co_await base::this_task_executor();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    co_return std::unexpected(StartError{
        StartError::Kind::Spawn, {}, fmt::format("{}: {}", exe.string(), std::strerror(errno))});
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    co_return std::unexpected(StartError{
        StartError::Kind::Spawn, {}, fmt::format("{}: {}", exe.string(), std::strerror(e))});
  }
  // A group of its own, so that ending it ends the engine the daemon starts.
  const std::string path = exe.string();
  auto started = platform::start_child(platform::ChildSpec{
      .argv = {path, "serve", "--port", "0"},
      .out = platform::ChildStream::descriptor(out[1]),
      .err = platform::ChildStream::descriptor(err[1]),
      .own_process_group = true,
  });
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now whether or not the start worked. While
  // one stayed open, the pumps would never see the end of a pipe, and an early exit of the daemon
  // would go unnoticed until the deadline.
  if (!started) {
    ::close(out[0]), ::close(err[0]);
    co_return std::unexpected(StartError{
        StartError::Kind::Spawn, {}, fmt::format("{}: {}", path, started.error().message())});
  }
  const pid_t pid = *started;
  auto state = std::make_shared<State>(ex);
  state->pid = pid;
  state->out.assign(out[0]);
  state->err.assign(err[0]);
  // Takes ownership before the first wait, so each early return below destroys proc and thereby
  // kills and reaps the daemon.
  std::unique_ptr<DaemonProcess> proc(new DaemonProcess(state));
  base::spawn(ex, pump(state, true), asio::detached);
  base::spawn(ex, pump(state, false), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Readiness is tested before the end of stdout and the deadline, so a daemon that reported in
    // time is accepted even if the wake-up comes late.
    if (state->ready) co_return proc;
    if (state->stdout_ended) {
      // The two pipes are read independently, so stdout can end before the last stderr lines have
      // been taken in; 50 ms gives the other pump time to collect them for the error.
      asio::steady_timer grace(ex, std::chrono::milliseconds(50));
      boost::system::error_code ec;
      co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::unexpected(StartError{StartError::Kind::Exited, {}, proc->stderr_tail()});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(StartError{StartError::Kind::NotReady, {}, {}, limit});
    }
    // A cancel from the stdout pump ends only a wait already under way, hence the new wait and the
    // fresh checks on each round. The error code is ignored because a cancel and an expiry both
    // just lead back to the checks.
    state->wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Sends SIGTERM, then polls every 20 ms for up to 5 s, suspending between polls so that other work
// on the executor can run. The object must stay alive until this completes.
asio::awaitable<void> DaemonProcess::shutdown() {
  auto ex = co_await asio::this_coro::executor;
  state_->kill_group(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!state_->try_reap() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The destructor kills what is left and reaps it.
}

}  // namespace slicing
