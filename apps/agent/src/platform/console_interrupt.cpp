/*
 * Delivers SIGINT and SIGTERM as a callback run by whichever thread runs the io context; each
 * async_wait serves one signal, so a further one needs a new call.
 */
#include "platform/console_interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"

namespace platform {

struct ConsoleInterrupt::Impl {
  explicit Impl(boost::asio::io_context& io) : signals(io) {}
  boost::asio::signal_set signals;
};

ConsoleInterrupt::ConsoleInterrupt(boost::asio::io_context& io)
    : impl_(std::make_unique<Impl>(io)) {
  boost::system::error_code ec;
  impl_->signals.add(SIGINT, ec);
  // Skipped after a failure, so `ec` still holds the first error.
  if (!ec) impl_->signals.add(SIGTERM, ec);
  if (ec) {
    throw base::Error("registering the console interrupt",
                      std::make_exception_ptr(boost::system::system_error(ec)));
  }
}

ConsoleInterrupt::~ConsoleInterrupt() = default;

void ConsoleInterrupt::async_wait(std::function<void(int)> on_signal) {
  impl_->signals.async_wait(
      [on_signal = std::move(on_signal)](const boost::system::error_code& ec, int signal) {
        // A cancelled wait arrives with an error set and is passed on as 0, which is no signal's
        // number.
        on_signal(ec ? 0 : signal);
      });
}

void ConsoleInterrupt::cancel() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
}

void ConsoleInterrupt::leave_to_other_threads() {
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  // The mask belongs to the calling thread, and threads it creates afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
}

}  // namespace platform
