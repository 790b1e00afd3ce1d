#pragma once
// The agent body for `run`: builds every service in its fixed order, starts the /rpc listener,
// publishes the endpoint file, then waits for the console interrupt and shuts down.
#include <memory>

#include "main/cli.hpp"

namespace base {
class LogCaptures;
class Runtime;
}  // namespace base

namespace startup {

// Returns after the interrupt; throws base::Error for the first fatal failure (before the
// listener is bound, no endpoint file is written).
void run_agent(const Cli& cli, std::shared_ptr<base::LogCaptures> log_captures,
               base::Runtime& runtime);

}  // namespace startup
