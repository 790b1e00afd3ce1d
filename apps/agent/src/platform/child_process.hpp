#pragma once
// Starting other programs: the one way every process of this tree starts a child. The child is
// made by posix_spawn (never by a fork of a process that runs threads), without a shell, and it
// holds only what it is given: its standard input, output and error, each inherited, /dev/null or
// a descriptor the caller names. Every other descriptor is closed in the child, whether or not it
// was opened close-on-exec, so a browser or a daemon that outlives its starter never holds the
// starter's listener, connections, database or lock. The child starts with no signal blocked and
// SIGPIPE at its default action, whatever the starting thread had.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// One standard stream of a child.
class ChildStream {
 public:
  // The starter's own stream of the same number.
  static ChildStream inherit() { return ChildStream(kInherit); }
  static ChildStream null() { return ChildStream(kNull); }
  // A descriptor of the caller's, duplicated into the child; the caller still owns (and closes)
  // its own.
  static ChildStream descriptor(int fd) { return ChildStream(fd); }

  bool inherits() const { return fd_ == kInherit; }
  bool is_null() const { return fd_ == kNull; }
  int fd() const { return fd_; }

 private:
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  explicit ChildStream(int fd) : fd_(fd) {}
  int fd_;
};

struct ChildSpec {
  // argv[0] names the program: a path (with a "/") is run as it is, a bare name is looked up on
  // the starter's PATH.
  std::vector<std::string> argv{};
  // "NAME=value" entries; none: the starter's own environment.
  std::optional<std::vector<std::string>> env{};
  ChildStream in = ChildStream::inherit();
  ChildStream out = ChildStream::inherit();
  ChildStream err = ChildStream::inherit();
  // The child leads a new process group (so that one signal to the group ends what it starts).
  bool own_process_group = false;
};

// Starts the child and returns its process id, or the error of the start (ENOENT when the
// program is not there, ...). The caller waits for it (wait_child) or ends it.
std::expected<pid_t, std::error_code> start_child(const ChildSpec& spec);

// Waits for the child to end, interrupted waits retried; its wait status.
std::expected<int, std::error_code> wait_child(pid_t pid);

// start_child, then wait_child.
std::expected<int, std::error_code> run_child(const ChildSpec& spec);

// run_child with the child's standard output (and, when asked, its standard error, in the order
// written) read to its end; spec.out (and spec.err) are replaced.
struct ChildOutput {
  int status = 0;  // the wait status
  std::string out;
};
enum class Read { output, output_and_error };
std::expected<ChildOutput, std::error_code> run_child_reading_output(ChildSpec spec,
                                                                     Read read = Read::output);

// True when the wait status is an exit with status 0.
bool exited_cleanly(int wait_status);

// Marks a descriptor close-on-exec, for those a library opens without the flag (Asio's sockets
// and acceptors): a program started other than through start_child never gets it either.
// A descriptor that is not open is left alone.
void keep_from_children(int fd);

// The descriptors above standard error this process has open, in ascending order.
std::vector<int> open_descriptors();
// keep_from_children for every descriptor open now that `before` (open_descriptors()) did not
// hold: for a library call that opens descriptors of its own, without the flag and out of reach
// of its options. One another thread opened meanwhile is marked too, which harms nothing: no
// descriptor of this process is meant to cross an exec but through start_child.
void keep_opened_since_from_children(const std::vector<int>& before);

}  // namespace platform
