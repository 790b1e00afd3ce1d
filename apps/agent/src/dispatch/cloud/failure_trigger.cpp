#include "dispatch/cloud/failure_trigger.hpp"

namespace dispatch::cloud::errors {

// Alone in their file so that a test executable can link its own definitions instead.
FailureTrigger failure_trigger() { return nullptr; }

void wait_on_main_thread(std::future<void>& interrupted) { interrupted.wait(); }

}  // namespace dispatch::cloud::errors
