/*
 * Routes the message of every panic into the agent's error reporter and installs the terminate
 * handler along with that hook.
 */
#include "client_errors/panic_hook.hpp"

#include "base/panic.hpp"
#include "client_errors/reporter.hpp"

namespace client_errors {
namespace {

void queue_panic(const std::string& message) {
  reporter::queue_agent_error(message, {{"action", record::Value("panic")}});
}

}  // namespace

void install_panic_hook(const std::source_location& where) {
  base::panic::set_hook(&queue_panic);
  base::panic::install_terminate_handler(where);
}

}  // namespace client_errors
