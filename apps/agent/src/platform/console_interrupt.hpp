#pragma once
// The console interrupt that ends the agent: SIGINT (Ctrl+C) or SIGTERM (a service manager).
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace platform {

class ConsoleInterrupt {
 public:
  // Registers for both signals on the io context; throws base::Error when it cannot.
  explicit ConsoleInterrupt(boost::asio::io_context& io);
  ~ConsoleInterrupt();

  // Calls `on_signal` once, with the signal number, when one of the signals arrives.
  void async_wait(std::function<void(int signal)> on_signal);
  // Stops waiting; a pending wait is called with 0.
  void cancel();
  // Blocks both signals on the calling thread, so that the process's other threads (the io
  // threads) take them. For a thread about to park in a wait that is no system call of a
  // sanitizer's own (a future's): ThreadSanitizer runs a signal's handler only when the thread it
  // landed on next calls into the sanitizer, which such a thread never does.
  static void leave_to_other_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
