/*
 * Builds a posix_spawn call from a ChildSpec and collects the result. start_child turns the three
 * streams into file actions, adds the signal and group attributes, and spawns; run_child and
 * run_child_reading_output both go through it and end in wait_child, which reaps the child. Errors
 * travel as std::error_code values in the system category, while a child that ran and failed is a
 * success here, told apart by its wait status. The last functions deal with this process's own
 * descriptor table and the close-on-exec flag.
 */
#include "platform/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {
namespace {

std::error_code os_error(int value) { return {value, std::system_category()}; }

// The descriptors the caller named, each moved out of 0-2 for the time of the start: a stream
// given as another's standard descriptor (the starter's stdout as the child's stderr) must be
// read before the child's own 0-2 are replaced.
class Sources {
 public:
  // Returns a number above 2 that reads the same open file. With out = descriptor 5 and err =
  // descriptor 1, dup2(5, 1) runs first, so a later dup2(1, 2) would give err file 5; the copy of
  // 1, say 6, still names the old output.
  std::expected<int, std::error_code> hold(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) return std::unexpected(os_error(errno));
    copies_[count_++] = copy;
    return copy;
  }
  // The copies must still be open when posix_spawn runs the file actions, so the object has to
  // outlive that call.
  ~Sources() {
    for (int i = 0; i < count_; ++i) ::close(copies_[i]);
  }

 private:
  // Three slots suffice because start_child calls hold at most once per stream.
  std::array<int, 3> copies_{};
  int count_ = 0;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The result points into `texts`, which must outlive it and stay unchanged; the closing null is
// the end mark that exec expects of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<pid_t, std::error_code> start_child(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) return std::unexpected(os_error(EINVAL));
  Sources sources;
  FileActions actions;
  const ChildStream* streams[] = {&spec.in, &spec.out, &spec.err};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = *streams[target];
    int rc = 0;
    if (s.is_null()) {
      rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (!s.inherits()) {
      auto fd = sources.hold(s.fd());
      if (!fd) return std::unexpected(fd.error());
      rc = posix_spawn_file_actions_adddup2(actions.get(), *fd, target);
    }
    if (rc != 0) return std::unexpected(os_error(rc));
  }
  // Last, after the standard streams are in place: nothing else crosses into the child.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
      rc != 0) {
    return std::unexpected(os_error(rc));
  }

  Attributes attr;
  // An attribute counts only when its flag is set here, hence the flags are gathered and stored
  // last.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr.get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a starter that ignores SIGPIPE would otherwise
  // pass that on.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  // A copy, since argv wants writable char pointers and the spec is const.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_texts = *spec.env;
    envp = pointers(env_texts);
    env = envp.data();
  }
  pid_t pid = -1;
  const bool by_name = args.front().find('/') == std::string::npos;
  const int rc = by_name
                     ? ::posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), env)
                     : ::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

std::expected<int, std::error_code> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR means a signal handler ran in this thread, not that the child ended.
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return status;
}

std::expected<int, std::error_code> run_child(const ChildSpec& spec) {
  auto pid = start_child(spec);
  if (!pid) return std::unexpected(pid.error());
  return wait_child(*pid);
}

std::expected<ChildOutput, std::error_code> run_child_reading_output(ChildSpec spec, Read read) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  spec.out = ChildStream::descriptor(pipe[1]);
  if (read == Read::output_and_error) spec.err = spec.out;
  // The write end is closed here whether or not the start worked: while this process held it, the
  // read loop would never see the end of the output.
  auto pid = start_child(spec);
  ::close(pipe[1]);
  if (!pid) {
    ::close(pipe[0]);
    return std::unexpected(pid.error());
  }
  ChildOutput result;
  char chunk[4096];
  // Output is drained before the wait, because a child that fills the pipe blocks until someone
  // reads, and waiting first would leave both stuck. The loop ends when the last holder of the
  // write end closes it, which may be a descendant that outlives the child.
  for (;;) {
    const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  auto status = wait_child(*pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

bool exited_cleanly(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  // F_GETFD gives -1 for a descriptor that is not open, which skips the write.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Drops "." and "..", which do not parse as numbers, the standard streams, and the descriptor
    // opened for this listing itself.
    if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  // keep_opened_since_from_children searches this list by halves, which needs ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

void keep_opened_since_from_children(const std::vector<int>& before) {
  for (const int fd : open_descriptors()) {
    if (!std::binary_search(before.begin(), before.end(), fd)) keep_from_children(fd);
  }
}

}  // namespace platform
